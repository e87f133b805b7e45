// Preloaded into the server by the tests to make one system call misbehave.
//
//   FAIL_CALL=socket|bind|recvmmsg|writev  the call to fail
//   FAIL_ERRNO=n                           the error it fails with
//   FAIL_AFTER=n                           calls let through first (default 0)
//   FAIL_TIMES=n                           failures before letting calls through
//                                          again (default 0: fail for ever)
//   SHORT_WRITES=n                         writev writes at most n bytes a call
//   TELL_RECEIVE_COUNT=1                   the first recvmmsg writes how many
//                                          datagrams it asks for to stderr
#include <dlfcn.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace
{

long number(const char *name, long fallback)
{
	const char *text = std::getenv(name);
	return text != nullptr ? std::strtol(text, nullptr, 10) : fallback;
}

// True when this call to `name` is to fail; errno is then set.
bool should_fail(const char *name)
{
	const char *target = std::getenv("FAIL_CALL");
	if (target == nullptr || std::strcmp(target, name) != 0)
		return false;
	static long calls = 0;
	const long call = calls++;
	const long after = number("FAIL_AFTER", 0);
	const long times = number("FAIL_TIMES", 0);
	if (call < after || (times > 0 && call >= after + times))
		return false;
	errno = static_cast<int>(number("FAIL_ERRNO", EIO));
	return true;
}

template <typename Function> Function *next(const char *name)
{
	return reinterpret_cast<Function *>(dlsym(RTLD_NEXT, name));
}

} // namespace

// glibc declares these with reserved parameter names; ours are plain.
// NOLINTBEGIN(readability-inconsistent-declaration-parameter-name)
extern "C" {

int socket(int domain, int type, int protocol)
{
	if (should_fail("socket"))
		return -1;
	return next<int(int, int, int)>("socket")(domain, type, protocol);
}

int bind(int fd, const sockaddr *address, socklen_t length)
{
	if (should_fail("bind"))
		return -1;
	return next<int(int, const sockaddr *, socklen_t)>("bind")(fd, address, length);
}

int recvmmsg(int fd, mmsghdr *messages, unsigned int count, int flags, timespec *timeout)
{
	static bool told = false;
	if (!told && std::getenv("TELL_RECEIVE_COUNT") != nullptr) {
		told = true;
		std::array<char, 48> text{};
		const int length =
		    std::snprintf(text.data(), text.size(), "recvmmsg for %u\n", count);
		if (length > 0) {
			const ssize_t ignored =
			    write(STDERR_FILENO, text.data(), static_cast<std::size_t>(length));
			(void)ignored;
		}
	}
	if (should_fail("recvmmsg"))
		return -1;
	return next<int(int, mmsghdr *, unsigned int, int, timespec *)>("recvmmsg")(
	    fd, messages, count, flags, timeout);
}

ssize_t writev(int fd, const iovec *iov, int count)
{
	if (should_fail("writev"))
		return -1;
	auto *real = next<ssize_t(int, const iovec *, int)>("writev");
	const long limit = number("SHORT_WRITES", 0);
	if (limit <= 0 || count <= 0)
		return real(fd, iov, count);
	// Hand on only the first `limit` bytes, as a terminal or a socket may take.
	std::array<iovec, 1024> part{};
	auto left = static_cast<std::size_t>(limit);
	int used = 0;
	for (int i = 0; i < count && left > 0 && used < static_cast<int>(part.size()); ++i) {
		const std::size_t take = iov[i].iov_len < left ? iov[i].iov_len : left;
		part[static_cast<std::size_t>(used++)] = {iov[i].iov_base, take};
		left -= take;
	}
	return real(fd, part.data(), used);
}
}
// NOLINTEND(readability-inconsistent-declaration-parameter-name)
