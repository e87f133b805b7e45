// The seccomp allow-list, and the filter program made from it.
#include "confine.hpp"

#include "report.hpp"
#include "stop.hpp"

#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <csignal>
#include <cstddef>
#include <cstdint>

// The build says whether to confine; a build that does not say confines.
#ifndef ECHO_ZER_UDP_CONFINE
#define ECHO_ZER_UDP_CONFINE 1
#endif

#if ECHO_ZER_UDP_CONFINE
namespace
{

// The architecture whose call table the rules are read in; a call made in
// another table (i386's, say, from an x86-64 process) is killed.
#if defined(__x86_64__) && !defined(__ILP32__)
constexpr std::uint32_t architecture = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__) && !defined(__ILP32__)
constexpr std::uint32_t architecture = AUDIT_ARCH_AARCH64;
#else
// cppcheck-suppress preprocessorErrorDirective
#error "no allow-list traced for this architecture: configure with -DECHO_ZER_UDP_CONFINE=OFF"
#endif

// Stands for this process's id, known only once it runs.
constexpr std::uint32_t this_process = 0xffffffff;

// One allowed system call; where `checked` is not -1, only with that
// argument equal to one of `values`.
struct Rule {
	int call;
	int checked = -1;
	std::array<std::uint32_t, stop_signals.size()> values{};
	std::size_t count = 0;
};

constexpr Rule allow(int call)
{
	return {call};
}

template <typename... Values> constexpr Rule allow_if(int call, int argument, Values... values)
{
	return {call, argument, {static_cast<std::uint32_t>(values)...}, sizeof...(values)};
}

// A stop resets the stop signals' actions, and only theirs.
constexpr Rule allow_stop_signals(int call)
{
	Rule rule{call, 0};
	for (const StopSignal &stop : stop_signals)
		rule.values[rule.count++] = static_cast<std::uint32_t>(stop.number);
	return rule;
}

// Every system call the server makes once it is bound, from every thread and
// on every path to exit; anything else kills the process.
constexpr std::array rules{
    allow(SYS_recvmmsg),   // receiving
    allow(SYS_getsockopt), // the socket's drop count, and what it holds at a stop
    allow(SYS_pwritev2),   // a batch straight to standard output
    allow(SYS_writev),     // the status text and the backlog
#ifdef SYS_poll
    allow(SYS_poll), // waiting on standard output, a non-blocking socket and wake-ups,
                     // and waiting for the end
#else
    allow(SYS_ppoll), // the same: the C library's poll() makes it here
#endif
    allow(SYS_write),                 // wake-ups, the notices, the kept count and failure reports
    allow(SYS_read),                  // taking a wake-up, and the kept count
    allow_if(SYS_ioctl, 1, SIOCOUTQ), // at a stop, what the journal has not read yet
    allow(SYS_madvise),               // giving written backlog memory back
    allow(SYS_clock_gettime),         // the clock, where the vDSO does not answer
    allow(SYS_futex), // a C library lock the other thread holds (the dynamic linker's)
#ifdef SYS_poll
    allow(SYS_restart_syscall), // a poll with a timeout, resumed after SIGSTOP and SIGCONT
#endif
    allow(SYS_rt_sigprocmask),             // a stop unblocks its signal before sending it
    allow(SYS_getpid),                     // a signal to a thread of the server names the process
    allow(SYS_gettid),                     // and the thread
    allow_if(SYS_tgkill, 0, this_process), // and sends it: to this process, never another
    allow_stop_signals(SYS_rt_sigaction),  // a stop resets the stop signals' actions
    allow(SYS_rt_sigreturn), // the return from a handler: a stop signal, the writer's interrupt
    allow(SYS_exit_group),   // exit, from either thread
};

constexpr sock_filter statement(std::uint16_t code, std::uint32_t k)
{
	return {code, 0, 0, k};
}

constexpr sock_filter jump_if(std::uint32_t k, std::uint8_t if_true, std::uint8_t if_false)
{
	return {BPF_JMP | BPF_JEQ | BPF_K, if_true, if_false, k};
}

constexpr auto load(std::uint32_t offset)
{
	return statement(BPF_LD | BPF_W | BPF_ABS, offset);
}

constexpr auto kill = statement(BPF_RET | BPF_K, SECCOMP_RET_KILL_PROCESS);
constexpr auto allowed = statement(BPF_RET | BPF_K, SECCOMP_RET_ALLOW);

// The instructions a rule takes: the call's number matched, then its
// argument loaded and matched against each value, kill or allow.
constexpr std::size_t length(const Rule &rule)
{
	return rule.checked < 0 ? 2 : 4 + rule.count;
}

// x32 calls come with x86-64's architecture and this bit set; other
// architectures have no such second table.
#ifdef __X32_SYSCALL_BIT
constexpr std::size_t prologue = 5;
#else
constexpr std::size_t prologue = 4;
#endif

constexpr std::size_t program_length()
{
	std::size_t total = prologue + 1;
	for (const Rule &rule : rules)
		total += length(rule);
	return total;
}

// The seccomp program: the architecture first, so that a call number is
// read in the table it was made for, then each rule in turn. A rule that
// checks an argument ends in a verdict, since the number is no longer at
// hand once the argument is loaded.
std::array<sock_filter, program_length()> filter_program()
{
	std::array<sock_filter, program_length()> program{};
	program[0] = load(offsetof(seccomp_data, arch));
	program[1] = jump_if(architecture, 1, 0);
	program[2] = kill;
	program[3] = load(offsetof(seccomp_data, nr));
#ifdef __X32_SYSCALL_BIT
	program[4] = {BPF_JMP | BPF_JGE | BPF_K, 0, 0, __X32_SYSCALL_BIT};
#endif
	std::size_t at = prologue;
	for (const Rule &rule : rules) {
		const auto skip = static_cast<std::uint8_t>(length(rule) - 1);
		program[at++] = jump_if(static_cast<std::uint32_t>(rule.call), 0, skip);
		if (rule.checked >= 0) {
			// The low half of the argument: the kernel reads these as int.
			program[at++] = load(static_cast<std::uint32_t>(
			    offsetof(seccomp_data, args) + sizeof(std::uint64_t) * rule.checked));
			for (std::size_t i = 0; i < rule.count; ++i) {
				const std::uint32_t value =
				    rule.values[i] == this_process
				        ? static_cast<std::uint32_t>(getpid())
				        : rule.values[i];
				program[at++] =
				    jump_if(value, static_cast<std::uint8_t>(rule.count - i), 0);
			}
			program[at++] = kill;
		}
		program[at++] = allowed;
	}
	program[at] = kill;
#ifdef __X32_SYSCALL_BIT
	// The x32 check jumps to that last kill.
	program[4].jt = static_cast<std::uint8_t>(at - 5);
#endif
	return program;
}

} // namespace

void confine()
{
	const auto program = filter_program();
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
