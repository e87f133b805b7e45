#include "confine.hpp"

#include "report.hpp"

#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cwchar>

// The build says whether to confine; a build that does not say confines.
#ifndef ECHO_ZER_UDP_CONFINE
#define ECHO_ZER_UDP_CONFINE 1
#endif

#if ECHO_ZER_UDP_CONFINE
#if !defined(__x86_64__) || defined(__ILP32__)
// cppcheck-suppress preprocessorErrorDirective
#error "the allow-list is traced on x86-64 only: configure with -DECHO_ZER_UDP_CONFINE=OFF"
#endif

namespace
{

// Every system call the server makes once it is bound, from every thread and
// on every path to exit; anything else kills the process.
constexpr std::array allowed{
    SYS_recvmmsg,        // receiving
    SYS_getsockopt,      // the socket's drop count, and what it holds at a stop
    SYS_pwritev2,        // a batch straight to standard output
    SYS_writev,          // the status text and the backlog
    SYS_poll,            // waiting on standard output, a non-blocking socket and wake-ups
    SYS_write,           // wake-ups, the drop notice and failure reports
    SYS_read,            // taking a wake-up
    SYS_madvise,         // giving written backlog memory back
    SYS_clock_gettime,   // the clock, where the vDSO does not answer
    SYS_futex,           // a C library lock the other thread holds (the dynamic linker's)
    SYS_restart_syscall, // a poll with a timeout, resumed after SIGSTOP and SIGCONT
    SYS_set_robust_list, // the writing thread's start-up, which may run after the filter is in
    SYS_rseq,            // the same start-up
    SYS_rt_sigprocmask,  // the same start-up; raise(SIGPIPE) holds signals meanwhile
    SYS_getpid,          // raise(SIGPIPE) names the process
    SYS_gettid,          // and the thread
    SYS_tgkill,          // and sends the signal; the writer interrupts the receiving thread
    SYS_pause,           // a thread that fails second waits for the first to exit; the
                         // receiving thread, stopped, waits for the writer to end the process
    SYS_rt_sigaction,    // a stop signal's handler gives both their default action back
    SYS_rt_sigreturn,    // the return from a handler: a stop signal, the writer's interrupt
    SYS_exit_group,      // exit, from either thread
};

constexpr sock_filter statement(std::uint16_t code, std::uint32_t k)
{
	return {code, 0, 0, k};
}

constexpr sock_filter jump(std::uint32_t k, std::uint8_t if_true, std::uint8_t if_false)
{
	return {BPF_JMP | BPF_JEQ | BPF_K, if_true, if_false, k};
}

// The seccomp program: the architecture first, so that a call number is
// read in the table it was made for, then the allow-list.
constexpr auto filter_program()
{
	constexpr auto kill = statement(BPF_RET | BPF_K, SECCOMP_RET_KILL_PROCESS);
	constexpr std::size_t prologue = 5;
	std::array<sock_filter, prologue + allowed.size() + 2> program{};
	program[0] = statement(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch));
	program[1] = jump(AUDIT_ARCH_X86_64, 1, 0);
	program[2] = kill;
	program[3] = statement(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr));
	// x32 calls come with the same architecture and this bit set.
	program[4] = {BPF_JMP | BPF_JGE | BPF_K, static_cast<std::uint8_t>(allowed.size()), 0,
	              __X32_SYSCALL_BIT};
	for (std::size_t i = 0; i < allowed.size(); ++i)
		program[prologue + i] = jump(static_cast<std::uint32_t>(allowed[i]),
		                             static_cast<std::uint8_t>(allowed.size() - i), 0);
	program[prologue + allowed.size()] = kill;
	program[prologue + allowed.size() + 1] = statement(BPF_RET | BPF_K, SECCOMP_RET_ALLOW);
	return program;
}

} // namespace

void confine()
{
	// perror on a stream of no orientation yet writes through a duplicate
	// of its descriptor (dup, fcntl, close); this keeps a report to one write.
	(void)std::fwide(stderr, -1);

	static constexpr auto program = filter_program();
	const sock_fprog filter{static_cast<unsigned short>(program.size()),
	                        const_cast<sock_filter *>(program.data())};
	if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) < 0) {
		if (errno == EINVAL)
			return;
		fail(failure::confining);
	}
	const long loaded =
	    syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, SECCOMP_FILTER_FLAG_TSYNC, &filter);
	if (loaded == 0 || (loaded < 0 && (errno == ENOSYS || errno == EINVAL)))
		return;
	if (loaded > 0)
		errno = ESRCH; // the thread that could not take the filter
	fail(failure::confining);
}
#else
void confine()
{
}
#endif
