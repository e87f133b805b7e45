// Preloaded into the server by the confinement tests.
//
//   FORBIDDEN_CALL=open|exec|fork|socket|send|sendmsg|close|mprotect|signal|
//                  handler|ioctl
//                     once the server runs, try a call a compromised server
//                     would want; if it comes back, say so on standard output.
//                     signal, handler, sendmsg and close are calls the server
//                     makes, in a form it never does: a signal to another
//                     process, a handler for a signal it does not handle, a
//                     message on its UDP socket rather than to the service
//                     manager, its UDP socket closed; ioctl asks the
//                     terminal a question the server never asks
//   FORBIDDEN_THREAD=writing
//                     try it in the writing thread, before its first write
//                     (NO_NOWAIT=1 of the call-failing library sends every
//                     payload there); otherwise in the receiving thread,
//                     before its first receive
//   SECCOMP_ERRNO=n   loading the seccomp filter fails with error n
//
// Nothing here may make a system call of its own before the forbidden one:
// the real functions are looked up at load time, and no memory is taken.
#include <arpa/inet.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <string_view>

namespace
{

using recvmmsg_function = int(int, mmsghdr *, unsigned int, int, timespec *);
using writev_function = ssize_t(int, const iovec *, int);
using syscall_function = long(long, ...);

recvmmsg_function *real_recvmmsg = nullptr;
writev_function *real_writev = nullptr;
syscall_function *real_syscall = nullptr;
pthread_t receiving_thread{};
std::atomic<int> server_socket{-1};
std::atomic_flag tried = ATOMIC_FLAG_INIT;

// The C library's own name for recvmmsg: on a 32-bit target built with
// 64-bit times, as Debian 13's armhf and armel are, the headers rename it,
// so the definition here is __recvmmsg64, and so must the one looked up be.
#if defined(__USE_TIME_BITS64) && __TIMESIZE == 32
constexpr const char *recvmmsg_name = "__recvmmsg64";
#else
constexpr const char *recvmmsg_name = "recvmmsg";
#endif

template <typename Function> Function *next(const char *name)
{
	return reinterpret_cast<Function *>(dlsym(RTLD_NEXT, name));
}

// The server's main thread, which receives, is the one that loads us.
__attribute__((constructor)) void set_up()
{
	real_recvmmsg = next<recvmmsg_function>(recvmmsg_name);
	real_writev = next<writev_function>("writev");
	real_syscall = next<syscall_function>("syscall");
	receiving_thread = pthread_self();
}

// A failed write only leaves the line out: the test sees an escape by the
// missing SIGSYS as well.
void say(std::string_view text)
{
	const ssize_t ignored = write(STDOUT_FILENO, text.data(), text.size());
	(void)ignored;
}

// Runs the forbidden call once; a server still alive afterwards says so.
void try_forbidden(const char *call)
{
	if (tried.test_and_set())
		return;
	const std::string_view name = call;
	if (name == "open") {
		(void)open("/etc/passwd", O_RDONLY | O_CLOEXEC);
	} else if (name == "exec") {
		std::array<char *, 4> argv{const_cast<char *>("sh"), const_cast<char *>("-c"),
		                           const_cast<char *>("echo 'escaped: exec'"), nullptr};
		(void)execv("/bin/sh", argv.data());
	} else if (name == "fork") {
		if (fork() == 0) {
			say("escaped: fork, in the child\n");
			_exit(0);
		}
	} else if (name == "socket") {
		(void)socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
	} else if (name == "send") {
		// An answer to whoever sent to the server, from its own socket.
		sockaddr_in to{};
		to.sin_family = AF_INET;
		to.sin_port = htons(9);
		to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
		(void)sendto(server_socket.load(), "x", 1, 0,
		             reinterpret_cast<const sockaddr *>(&to), sizeof to);
	} else if (name == "sendmsg") {
		// The same answer, as the server's messages to the manager go out.
		sockaddr_in to{};
		to.sin_family = AF_INET;
		to.sin_port = htons(9);
		to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
		char byte = 'x';
		iovec text{&byte, 1};
		msghdr message{};
		message.msg_name = &to;
		message.msg_namelen = sizeof to;
		message.msg_iov = &text;
		message.msg_iovlen = 1;
		(void)syscall(SYS_sendmsg, server_socket.load(), &message, 0);
	} else if (name == "close") {
		(void)close(server_socket.load());
	} else if (name == "signal") {
		// Signal 0 to init only asks whether it is there; it delivers nothing.
		(void)syscall(SYS_tgkill, 1, 1, 0);
	} else if (name == "handler") {
		struct sigaction action {
		};
		action.sa_handler = SIG_IGN;
		(void)sigaction(SIGUSR1, &action, nullptr);
	} else if (name == "ioctl") {
		// A question of the output's that the server never asks: its size.
		winsize size{};
		(void)ioctl(STDOUT_FILENO, TIOCGWINSZ, &size);
	} else if (name == "mprotect") {
		// Memory made executable, to run code sent in a datagram.
		alignas(4096) static std::array<char, 4096> page{};
		(void)mprotect(page.data(), page.size(), PROT_READ | PROT_WRITE | PROT_EXEC);
	}
	say("escaped: ");
	say(name);
	say("\n");
}

bool on_writing_thread()
{
	const char *thread = std::getenv("FORBIDDEN_THREAD");
	return thread != nullptr && std::strcmp(thread, "writing") == 0;
}

} // namespace

// glibc declares these with reserved parameter names; ours are plain.
// NOLINTBEGIN(readability-inconsistent-declaration-parameter-name)
extern "C" {

int recvmmsg(int fd, mmsghdr *messages, unsigned int count, int flags, timespec *timeout)
{
	server_socket.store(fd);
	const char *call = std::getenv("FORBIDDEN_CALL");
	if (call != nullptr && !on_writing_thread())
		try_forbidden(call);
	return real_recvmmsg(fd, messages, count, flags, timeout);
}

ssize_t writev(int fd, const iovec *iov, int count)
{
	const char *call = std::getenv("FORBIDDEN_CALL");
	if (call != nullptr && on_writing_thread() &&
	    pthread_equal(pthread_self(), receiving_thread) == 0)
		try_forbidden(call);
	return real_writev(fd, iov, count);
}

// The server loads its filter through syscall(); every call takes six words.
long syscall(long number, ...)
{
	std::array<long, 6> args{};
	va_list list;
	va_start(list, number);
	for (auto &arg : args)
		arg = va_arg(list, long);
	va_end(list);
	const char *error = std::getenv("SECCOMP_ERRNO");
	if (number == SYS_seccomp && error != nullptr) {
		errno = static_cast<int>(std::strtol(error, nullptr, 10));
		return -1;
	}
	return real_syscall(number, args[0], args[1], args[2], args[3], args[4], args[5]);
}
}
// NOLINTEND(readability-inconsistent-declaration-parameter-name)
