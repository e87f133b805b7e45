// The service manager's hand-over: the environment it sets, the store it keeps.
#include "handover.hpp"

#include "texts.hpp"
#include "tunables.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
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

// Set once a message to the manager could not be sent: no more are tried.
int manager_error = 0;

// An environment variable; nullptr when unset. Read before the second
// thread starts, and nothing sets the environment.
const char *variable(const char *name)
{
	return std::getenv(name); // NOLINT(concurrency-mt-unsafe)
}

// A variable's text as a number; false when unset or not a number.
bool number_from(const char *text, long &value)
{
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

// The manager's notify socket and the channel to it, made once before the
// filter: after it, a message is one sendmsg on that channel (confine.cpp).
sockaddr_un manager{};
socklen_t manager_size = 0;
int channel = -1;

// Makes the channel to the manager at NOTIFY_SOCKET, where there is one.
void open_manager()
{
	const char *path = variable("NOTIFY_SOCKET");
	if (path == nullptr)
		return;
	const std::size_t length = std::strlen(path);
	if (length < 2 || length >= sizeof manager.sun_path || (path[0] != '/' && path[0] != '@')) {
		manager_error = EINVAL;
		return;
	}
	manager.sun_family = AF_UNIX;
	std::memcpy(manager.sun_path, path, length);
	if (path[0] == '@')
		manager.sun_path[0] = '\0'; // an abstract address
	manager_size = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + length +
	                                      (path[0] == '/' ? 1U : 0U));
	// Not connected: a manager that re-executes binds its socket anew.
	channel = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
	if (channel < 0)
		manager_error = errno;
}

// Says `message`, with `fd` where it is not -1, to the manager. False where
// there is none, or it cannot be reached.
bool message_manager(std::string_view message, int fd)
{
	if (channel < 0 || manager_error != 0)
		return false;
	iovec text{const_cast<char *>(message.data()), message.size()};
	alignas(cmsghdr) std::array<char, CMSG_SPACE(sizeof fd)> control{};
	msghdr header{};
	header.msg_name = &manager;
	header.msg_namelen = manager_size;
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
	// A full queue is tried again for a while, never waited on without limit.
	for (int waited = 0;;) {
		// The call itself, not the C library's sendmsg, which on some
		// architectures goes through socketcall, whose descriptor the
		// filter cannot see.
		if (syscall(SYS_sendmsg, channel, &header, MSG_NOSIGNAL | MSG_DONTWAIT) >= 0)
			return true;
		if (errno == EINTR)
			continue;
		if ((errno != EAGAIN && errno != EWOULDBLOCK) || waited >= manager_wait_ms) {
			manager_error = errno;
			return false;
		}
		(void)poll(nullptr, 0, manager_retry_ms);
		waited += manager_retry_ms;
	}
}

// A descriptor of the kind an eventfd is, that reads without waiting.
bool nonblocking_eventfd(int fd)
{
	struct stat about {
	};
	struct stat own {
	};
	const int probe = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
	const bool known = probe >= 0 && fstat(probe, &own) == 0;
	if (probe >= 0)
		close(probe);
	const int flags = fcntl(fd, F_GETFL);
	return known && fstat(fd, &about) == 0 && about.st_dev == own.st_dev &&
	       about.st_mode == own.st_mode && flags >= 0 && (flags & O_NONBLOCK) != 0;
}

bool stream_socket(int fd)
{
	int type = 0;
	socklen_t size = sizeof type;
	return getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &size) == 0 && type == SOCK_STREAM;
}

// The kept descriptor `what` is of its kind, as far as it is looked at here;
// the memory's own checks are the held memory's.
bool of_its_kind(Kept what, int fd)
{
	switch (what) {
	case Kept::drops:
		return nonblocking_eventfd(fd);
	case Kept::output:
		return stream_socket(fd);
	case Kept::backlog:
		break;
	}
	return true;
}

// The two messages the manager is sent, each with a kept name after it.
constexpr std::string_view keep_prefix = "FDSTORE=1\nFDNAME=";
constexpr std::string_view forget_prefix = "FDSTOREREMOVE=1\nFDNAME=";
constexpr std::size_t longest_name = [] {
	std::size_t longest = 0;
	for (const std::string_view name : kept_names)
		longest = std::max(longest, name.size());
	return longest;
}();
static_assert(forget_prefix.size() >= keep_prefix.size());
using Message = std::array<char, forget_prefix.size() + longest_name>;

// "PREFIX" and the name of `what`, in `line`.
std::string_view with_name(Message &line, std::string_view prefix, Kept what)
{
	const std::string_view name = kept_names[static_cast<std::size_t>(what)];
	char *end = std::copy(prefix.begin(), prefix.end(), line.data());
	end = std::copy(name.begin(), name.end(), end);
	return {line.data(), static_cast<std::size_t>(end - line.data())};
}

// The kept count of drops told: the socket's id above, the drops told below, so that a
// count kept of another socket is never taken for this one's. The id keeps
// clear of the top bit: an eventfd holds at most 2^64 - 2.
std::uint64_t kept_value(std::uint32_t sock_id, std::uint32_t told)
{
	return (std::uint64_t{sock_id & 0x7fffffffU} << 32) | told;
}

// Takes the kept value out of the eventfd (0 when empty) and puts `value` in.
std::uint64_t swap_kept(int kept, std::uint64_t value)
{
	std::uint64_t was = 0;
	while (read(kept, &was, sizeof was) < 0) {
		if (errno != EINTR) {
			was = 0;
			break;
		}
	}
	while (value != 0 && write(kept, &value, sizeof value) < 0 && errno == EINTR) {
	}
	return was;
}

} // namespace

Handover listen_variables(const char *pid_text, const char *fds_text, const char *names, long self)
{
	long pid = 0;
	long count = 0;
	if (!number_from(pid_text, pid) || pid != self)
		return {};
	Handover handed{.sock = handed_fd};
	if (!number_from(fds_text, count) || count < 1 ||
	    count > static_cast<long>(1 + kept_names.size())) {
		handed.wrong = EINVAL;
		return handed;
	}
	// The socket's name is the manager's to choose; each kept one is ours.
	const std::string_view all = names != nullptr ? names : "";
	std::size_t at = 0;
	(void)next_name(all, at);
	for (int fd = handed_fd + 1; fd < handed_fd + count; ++fd) {
		const std::string_view name = at <= all.size() ? next_name(all, at) : "";
		const auto *const known = std::find(kept_names.begin(), kept_names.end(), name);
		const auto index = static_cast<std::size_t>(known - kept_names.begin());
		if (known == kept_names.end() || handed.kept[index] >= 0) {
			handed.wrong = EINVAL;
			return handed;
		}
		handed.kept[index] = fd;
	}
	return handed;
}

Handover handed_over()
{
	Handover handed = listen_variables(variable("LISTEN_PID"), variable("LISTEN_FDS"),
	                                   variable("LISTEN_FDNAMES"), getpid());
	// NOTIFY_SOCKET is the manager's only when it handed the socket over.
	if (handed.sock >= 0)
		open_manager();
	for (const int fd : handed.kept) {
		// Else this server's own descriptors could take the number later.
		if (handed.wrong == 0 && fd >= 0 && fcntl(fd, F_GETFD) < 0)
			handed.wrong = errno;
	}
	// A start that cannot be right touches nothing it was handed.
	if (handed.wrong != 0) {
		handed.kept = {-1, -1, -1};
		return handed;
	}
	for (std::size_t i = 0; i < kept_names.size(); ++i) {
		const auto what = static_cast<Kept>(i);
		if (handed.kept[i] >= 0 && !of_its_kind(what, handed.kept[i])) {
			close(handed.kept[i]);
			handed.kept[i] = -1;
			handed.refused[i] = true;
			forget_with_manager(what);
		}
	}
	return handed;
}

int manager_failure()
{
	return manager_error;
}

int manager_channel()
{
	return channel;
}

bool keep_with_manager(int fd, Kept what)
{
	Message line{};
	return message_manager(with_name(line, keep_prefix, what), fd);
}

void forget_with_manager(Kept what)
{
	Message line{};
	(void)message_manager(with_name(line, forget_prefix, what), -1);
}

int new_kept_count()
{
	const int kept = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
	if (kept >= 0 && !keep_with_manager(kept, Kept::drops)) {
		close(kept);
		return -1;
	}
	return kept;
}

std::uint32_t take_kept_count(int kept, std::uint32_t sock_id)
{
	const std::uint64_t value = swap_kept(kept, 0);
	const std::uint32_t told =
	    value >> 32 == kept_value(sock_id, 0) >> 32 ? static_cast<std::uint32_t>(value) : 0;
	(void)swap_kept(kept, kept_value(sock_id, told));
	return told;
}

void keep_count(int kept, std::uint32_t sock_id, std::uint32_t told)
{
	(void)swap_kept(kept, kept_value(sock_id, told));
}
