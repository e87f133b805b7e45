// The service manager's hand-over: the environment it sets, the store it keeps.
#include "handover.hpp"

#include "report.hpp"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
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

// The next name in "first:second:...", from `at` on; moves `at` past it.
std::string_view next_name(std::string_view all, std::size_t &at)
{
	const std::size_t colon = std::min(all.find(':', at), all.size());
	// Not substr, which could throw: the server has no exceptions.
	const std::string_view name{all.data() + at, colon - at};
	at = colon + 1;
	return name;
}

// Says `message`, with `fd` where it is not -1, to the manager's notify
// socket. False where there is none, or it cannot be reached.
bool tell_manager(std::string_view message, int fd)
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

	iovec text{const_cast<char *>(message.data()), message.size()};
	alignas(cmsghdr) std::array<char, CMSG_SPACE(sizeof fd)> control{};
	msghdr header{};
	header.msg_name = &manager;
	header.msg_namelen = address_size;
	header.msg_iov = &text;
	header.msg_iovlen = 1;
	if (fd >= 0) {
		header.msg_control = control.data();
		header.msg_controllen = control.size();
		cmsghdr *rights = CMSG_FIRSTHDR(&header);
		rights->cmsg_level = SOL_SOCKET;
		rights->cmsg_type = SCM_RIGHTS;
		rights->cmsg_len = CMSG_LEN(sizeof fd);
		std::memcpy(CMSG_DATA(rights), &fd, sizeof fd);
	}

	const int channel = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
	if (channel < 0)
		return false;
	const bool sent = sendmsg(channel, &header, MSG_NOSIGNAL) >= 0;
	close(channel);
	return sent;
}

// "PREFIX" and the name of `what`, in `line`.
std::string_view with_name(std::array<char, 64> &line, std::string_view prefix, Kept what)
{
	const std::string_view name = kept_names[static_cast<std::size_t>(what)];
	char *end = std::copy(prefix.begin(), prefix.end(), line.data());
	end = std::copy(name.begin(), name.end(), end);
	return {line.data(), static_cast<std::size_t>(end - line.data())};
}

} // namespace

Handover handed_over()
{
	long pid = 0;
	long count = 0;
	if (!number_from("LISTEN_PID", pid) || pid != getpid())
		return {};
	from_manager = true;
	Handover handed{.sock = handed_fd};
	if (!number_from("LISTEN_FDS", count) || count < 1 ||
	    count > static_cast<long>(1 + kept_names.size())) {
		handed.wrong = true;
		return handed;
	}
	// The socket's name is the manager's to choose; each kept one is ours.
	const char *names = variable("LISTEN_FDNAMES");
	const std::string_view all = names != nullptr ? names : "";
	std::size_t at = 0;
	(void)next_name(all, at);
	for (int fd = handed_fd + 1; fd < handed_fd + count; ++fd) {
		const std::string_view name = at <= all.size() ? next_name(all, at) : "";
		const auto *const known = std::find(kept_names.begin(), kept_names.end(), name);
		const auto index = static_cast<std::size_t>(known - kept_names.begin());
		if (known == kept_names.end() || handed.kept[index] >= 0) {
			handed.wrong = true;
			return handed;
		}
		handed.kept[index] = fd;
	}
	return handed;
}

bool keep_with_manager(int fd, Kept what)
{
	std::array<char, 64> line{};
	return tell_manager(with_name(line, "FDSTORE=1\nFDNAME=", what), fd);
}

void forget_with_manager(Kept what)
{
	std::array<char, 64> line{};
	(void)tell_manager(with_name(line, "FDSTOREREMOVE=1\nFDNAME=", what), -1);
}
