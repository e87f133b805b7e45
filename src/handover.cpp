// The service manager's hand-over: the environment it sets, the store it keeps.
#include "handover.hpp"

#include "report.hpp"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>

namespace
{

// The descriptor the service manager hands the first socket over on.
constexpr int handed_fd = 3;

// Set once a socket was handed over: the store is that manager's.
bool from_manager = false;

// An environment variable; nullptr when unset. Read before the second
// thread starts, and nothing sets the environment.
const char *variable(const char *name)
{
	return std::getenv(name); // NOLINT(concurrency-mt-unsafe)
}

// An environment variable as a number; false when unset or not a number.
bool number_from(const char *name, long &value)
{
	const char *text = variable(name);
	if (text == nullptr)
		return false;
	const std::string_view digits(text);
	const auto parsed = std::from_chars(digits.data(), digits.data() + digits.size(), value);
	return parsed.ec == std::errc{} && parsed.ptr == digits.data() + digits.size();
}

// The name of the second descriptor handed over, from "first:second".
std::string_view second_name()
{
	const char *names = variable("LISTEN_FDNAMES");
	if (names == nullptr)
		return {};
	const std::string_view all(names);
	const auto colon = all.find(':');
	if (colon == std::string_view::npos)
		return {};
	// Not substr, which could throw: the server has no exceptions.
	return {all.data() + colon + 1, all.size() - colon - 1};
}

} // namespace

Handover handed_over()
{
	long pid = 0;
	long count = 0;
	if (!number_from("LISTEN_PID", pid) || pid != getpid())
		return {};
	if (!number_from("LISTEN_FDS", count) || count < 1 || count > 2 ||
	    (count == 2 && second_name() != kept_name)) {
		errno = EINVAL;
		fail(failure::making_socket);
	}
	from_manager = true;
	return {.sock = handed_fd, .kept = count == 2 ? handed_fd + 1 : -1};
}

bool keep_with_manager(int fd)
{
	// NOTIFY_SOCKET is the manager's only when it handed the socket over.
	const char *path = from_manager ? variable("NOTIFY_SOCKET") : nullptr;
	if (path == nullptr)
		return false;
	sockaddr_un manager{};
	manager.sun_family = AF_UNIX;
	const std::size_t length = std::strlen(path);
	if (length < 2 || length >= sizeof manager.sun_path || (path[0] != '/' && path[0] != '@'))
		return false;
	std::memcpy(manager.sun_path, path, length);
	if (path[0] == '@')
		manager.sun_path[0] = '\0'; // an abstract address
	const auto address_size = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + length +
	                                                 (path[0] == '/' ? 1U : 0U));

	constexpr std::string_view message = "FDSTORE=1\nFDNAME=drops-told";
	static_assert(message.ends_with(kept_name));
	iovec text{const_cast<char *>(message.data()), message.size()};
	alignas(cmsghdr) std::array<char, CMSG_SPACE(sizeof fd)> control{};
	msghdr header{};
	header.msg_name = &manager;
	header.msg_namelen = address_size;
	header.msg_iov = &text;
	header.msg_iovlen = 1;
	header.msg_control = control.data();
	header.msg_controllen = control.size();
	cmsghdr *rights = CMSG_FIRSTHDR(&header);
	rights->cmsg_level = SOL_SOCKET;
	rights->cmsg_type = SCM_RIGHTS;
	rights->cmsg_len = CMSG_LEN(sizeof fd);
	std::memcpy(CMSG_DATA(rights), &fd, sizeof fd);

	const int channel = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
	if (channel < 0)
		return false;
	const bool sent = sendmsg(channel, &header, MSG_NOSIGNAL) >= 0;
	close(channel);
	return sent;
}
