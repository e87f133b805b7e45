// Preloaded into the server by the tests to make one system call misbehave.
//
//   FAIL_CALL=NAME             the call to fail: socket, bind, mmap, eventfd,
//                              pthread_create, recvmmsg, writev or pwritev2
//   FAIL_ERRNO=n               the error it fails with
//   FAIL_AFTER=n               calls let through first (default 0)
//   FAIL_TIMES=n               failures before letting calls through
//                              again (default 0: fail for ever)
//   SHORT_WRITES=n             writev and pwritev2 write at most n bytes a call
//   NO_NOWAIT=1                pwritev2 refuses RWF_NOWAIT, as on a terminal
//   TELL_RECEIVE_COUNT=1       the first recvmmsg writes how many datagrams
//                              it asks for to stderr
//   KILL_AFTER_CALL=NAME       the server is killed (SIGKILL) right after the
//                              call NAME (recvmmsg, writev or pwritev2)
//                              returns more than 0 for the KILL_AFTER_COUNT'th
//                              time (default 1), before it sees the result
#include <dlfcn.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <csignal>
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

// Kills the process after the call `name`, which returned `result`, as
// KILL_AFTER_CALL and KILL_AFTER_COUNT say; else returns `result`.
template <typename Result> Result kill_after(const char *name, Result result)
{
	const char *target = std::getenv("KILL_AFTER_CALL");
	if (result <= 0 || target == nullptr || std::strcmp(target, name) != 0)
		return result;
	static long calls = 0;
	if (++calls == number("KILL_AFTER_COUNT", 1))
		(void)syscall(SYS_tgkill, getpid(), gettid(), SIGKILL);
	return result;
}

// The C library's own names for what this file defines: on a 32-bit target
// built with 64-bit times and offsets, as Debian 13's armhf and armel are,
// the headers rename the calls, so a definition of recvmmsg is the symbol
// __recvmmsg64, and the one looked up must be that too.
#if defined(__USE_TIME_BITS64) && __TIMESIZE == 32
constexpr const char *recvmmsg_name = "__recvmmsg64";
#else
constexpr const char *recvmmsg_name = "recvmmsg";
#endif
#if defined(__USE_FILE_OFFSET64) && __WORDSIZE == 32
constexpr const char *mmap_name = "mmap64";
constexpr const char *pwritev2_name = "pwritev64v2";
#else
constexpr const char *mmap_name = "mmap";
constexpr const char *pwritev2_name = "pwritev2";
#endif

template <typename Function> Function *next(const char *name)
{
	return reinterpret_cast<Function *>(dlsym(RTLD_NEXT, name));
}

// The first `limit` bytes of the vector, as a terminal or a socket may take.
int shorten(const iovec *iov, int count, std::array<iovec, 1024> &part)
{
	auto left = static_cast<std::size_t>(number("SHORT_WRITES", 0));
	if (left == 0 || count <= 0)
		return -1;
	int used = 0;
	for (int i = 0; i < count && left > 0 && used < static_cast<int>(part.size()); ++i) {
		const std::size_t take = iov[i].iov_len < left ? iov[i].iov_len : left;
		part[static_cast<std::size_t>(used++)] = {iov[i].iov_base, take};
		left -= take;
	}
	return used;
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

void *mmap(void *address, std::size_t length, int protection, int flags, int fd, off_t offset)
{
	if (should_fail("mmap"))
		return MAP_FAILED;
	return next<void *(void *, std::size_t, int, int, int, off_t)>(mmap_name)(
	    address, length, protection, flags, fd, offset);
}

int eventfd(unsigned int count, int flags)
{
	if (should_fail("eventfd"))
		return -1;
	return next<int(unsigned int, int)>("eventfd")(count, flags);
}

// Fails as pthread_create does: the error is the result, errno is left alone.
int pthread_create(pthread_t *thread, const pthread_attr_t *attributes, void *(*start)(void *),
                   void *argument)
{
	const int saved = errno;
	if (should_fail("pthread_create")) {
		const int error = errno;
		errno = saved;
		return error;
	}
	return next<int(pthread_t *, const pthread_attr_t *, void *(*)(void *), void *)>(
	    "pthread_create")(thread, attributes, start, argument);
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
	return kill_after("recvmmsg", next<int(int, mmsghdr *, unsigned int, int, timespec *)>(
	                                  recvmmsg_name)(fd, messages, count, flags, timeout));
}

ssize_t writev(int fd, const iovec *iov, int count)
{
	if (should_fail("writev"))
		return -1;
	auto *real = next<ssize_t(int, const iovec *, int)>("writev");
	std::array<iovec, 1024> part{};
	const int used = shorten(iov, count, part);
	return kill_after("writev", used < 0 ? real(fd, iov, count) : real(fd, part.data(), used));
}

ssize_t pwritev2(int fd, const iovec *iov, int count, off_t offset, int flags)
{
	if ((flags & RWF_NOWAIT) != 0 && number("NO_NOWAIT", 0) != 0) {
		errno = EOPNOTSUPP;
		return -1;
	}
	if (should_fail("pwritev2"))
		return -1;
	auto *real = next<ssize_t(int, const iovec *, int, off_t, int)>(pwritev2_name);
	std::array<iovec, 1024> part{};
	const int used = shorten(iov, count, part);
	return kill_after("pwritev2", used < 0 ? real(fd, iov, count, offset, flags)
	                                       : real(fd, part.data(), used, offset, flags));
}
}
// NOLINTEND(readability-inconsistent-declaration-parameter-name)
