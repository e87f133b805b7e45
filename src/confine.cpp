// The seccomp allow-list, and the filter program made from it.
#include "confine.hpp"

#include "handover.hpp"
#include "stop.hpp"

#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/net.h> // SYS_GETSOCKOPT, for s390x's socketcall
#include <linux/seccomp.h>
#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <bit>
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

// Stand for values known only once the server runs: its process's id, the
// descriptor its messages to the service manager go out on, and the earlier
// server's stream that the writing thread closes once it is read.
constexpr std::uint32_t this_process = 0xffffffff;
constexpr std::uint32_t the_manager = 0xfffffffe;
constexpr std::uint32_t the_earlier_stream = 0xfffffffd;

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

// Each architecture's table: the audit architecture its calls are numbered
// in (a call made through another table, i386's from an x86-64 process say,
// is killed), and the calls that are its own by name, by number or by how
// its C library makes them. Each traced there, the suite run confined in a
// guest of that architecture.
#if defined(__x86_64__) && !defined(__ILP32__)
constexpr std::uint32_t architecture = AUDIT_ARCH_X86_64;
constexpr std::array own{
    allow(SYS_recvmmsg),        // receiving
    allow(SYS_poll),            // waiting on output, socket and wake-ups, and for the end
    allow(SYS_restart_syscall), // a poll with a timeout, resumed after SIGSTOP and SIGCONT
    allow(SYS_getsockopt),      // the socket's drop count, and what it holds at a stop
    allow(SYS_clock_gettime),   // the clock, where the vDSO does not answer
    allow(SYS_rt_sigreturn),    // the return from a handler: a stop signal, the writer's interrupt
};
#elif defined(__aarch64__) && !defined(__ILP32__)
constexpr std::uint32_t architecture = AUDIT_ARCH_AARCH64;
constexpr std::array own{
    allow(SYS_recvmmsg),      // receiving
    allow(SYS_ppoll),         // poll(), which resumes itself after SIGSTOP and SIGCONT
    allow(SYS_getsockopt),    // the socket's drop count, and what it holds at a stop
    allow(SYS_clock_gettime), // the clock, where the vDSO does not answer
    allow(SYS_rt_sigreturn),  // the return from a handler: a stop signal, the writer's interrupt
};
#elif defined(__arm__) && defined(__ARM_EABI__) && !defined(__ARMEB__)
// armhf and armel: the C library makes the 64-bit time calls, time_t 64 or 32 bits wide.
constexpr std::uint32_t architecture = AUDIT_ARCH_ARM;
constexpr std::array own{
    allow(SYS_recvmmsg_time64), // receiving
    allow(SYS_poll),            // waiting on output, socket and wake-ups, and for the end
    allow(SYS_restart_syscall), // a poll with a timeout, resumed after SIGSTOP and SIGCONT
    allow(SYS_getsockopt),      // the socket's drop count, and what it holds at a stop
    allow(SYS_clock_gettime64), // the clock, where the vDSO does not answer
    allow(SYS_sigreturn),       // the return from a handler, taken without SA_SIGINFO
};
#elif defined(__riscv) && __riscv_xlen == 64
constexpr std::uint32_t architecture = AUDIT_ARCH_RISCV64;
constexpr std::array own{
    allow(SYS_recvmmsg),      // receiving
    allow(SYS_ppoll),         // poll(), which resumes itself after SIGSTOP and SIGCONT
    allow(SYS_getsockopt),    // the socket's drop count, and what it holds at a stop
    allow(SYS_clock_gettime), // the clock, where the vDSO does not answer
    allow(SYS_rt_sigreturn),  // the return from a handler: a stop signal, the writer's interrupt
};
#elif defined(__powerpc64__) && defined(__LITTLE_ENDIAN__)
constexpr std::uint32_t architecture = AUDIT_ARCH_PPC64LE;
constexpr std::array own{
    allow(SYS_recvmmsg),        // receiving
    allow(SYS_poll),            // waiting on output, socket and wake-ups, and for the end
    allow(SYS_restart_syscall), // a poll with a timeout, resumed after SIGSTOP and SIGCONT
    allow(SYS_getsockopt),      // the socket's drop count, and what it holds at a stop
    allow(SYS_clock_gettime),   // the clock, where the vDSO does not answer
    allow(SYS_rt_sigreturn),    // the return from a handler: 64-bit frames are all real-time
};
#elif defined(__s390x__)
constexpr std::uint32_t architecture = AUDIT_ARCH_S390X;
constexpr std::array own{
    allow(SYS_recvmmsg),        // receiving
    allow(SYS_poll),            // waiting on output, socket and wake-ups, and for the end
    allow(SYS_restart_syscall), // a poll with a timeout, resumed after SIGSTOP and SIGCONT
    // The socket's drop count, and what it holds at a stop: the C library
    // asks through socketcall here, and only that is let through.
    allow_if(SYS_socketcall, 0, SYS_GETSOCKOPT),
    allow(SYS_clock_gettime), // the clock, where the vDSO does not answer
    allow(SYS_sigreturn),     // the return from a handler, taken without SA_SIGINFO
};
#else
// cppcheck-suppress preprocessorErrorDirective
#error "no allow-list traced for this architecture: configure with -DECHO_ZER_UDP_CONFINE=OFF"
#endif

// The calls every architecture makes under one name.
constexpr std::array shared{
    allow(SYS_pwritev2),              // a batch straight to standard output
    allow(SYS_writev),                // the status text and the backlog
    allow(SYS_write),                 // wake-ups, the notices, the kept count and failure reports
    allow(SYS_read),                  // taking a wake-up, and the kept count
    allow_if(SYS_ioctl, 1, SIOCOUTQ), // at a stop, what the journal has not read yet
    allow(SYS_madvise),               // giving written backlog memory back
    // The service manager's store: this server's stream kept once an earlier one is read, and
    // taken out at a clean stop. On that channel alone, made before the filter.
    allow_if(SYS_sendmsg, 0, the_manager),
    allow_if(SYS_close, 0, the_earlier_stream), // that earlier stream, once read
    // A C library lock the other thread holds (the dynamic linker's); waited for without a
    // timeout, so the plain call on 32-bit ARM too.
    allow(SYS_futex),
    allow(SYS_rt_sigprocmask),             // a stop unblocks its signal before sending it
    allow(SYS_getpid),                     // a signal to a thread of the server names the process
    allow(SYS_gettid),                     // and the thread
    allow_if(SYS_tgkill, 0, this_process), // and sends it: to this process, never another
    allow_stop_signals(SYS_rt_sigaction),  // a stop resets the stop signals' actions
    allow(SYS_exit_group),                 // exit, from either thread
};

// Every system call the server makes once it is bound, from every thread and
// on every path to exit, the architecture's own first (receiving and waiting
// are the most frequent); anything else kills the process.
constexpr auto rules = [] {
	std::array<Rule, own.size() + shared.size()> all{};
	std::copy(own.begin(), own.end(), all.begin());
	std::copy(shared.begin(), shared.end(), all.begin() + own.size());
	return all;
}();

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

// What a rule's value stands for, now that the server runs.
std::uint32_t resolved(std::uint32_t value, int earlier)
{
	switch (value) {
	case this_process:
		return static_cast<std::uint32_t>(getpid());
	case the_manager:
		return static_cast<std::uint32_t>(manager_channel());
	case the_earlier_stream:
		return static_cast<std::uint32_t>(earlier);
	default:
		return value;
	}
}

// Where the low 32 bits of a 64-bit argument are: its second word on a
// big-endian machine (s390x).
constexpr std::size_t low_half = std::endian::native == std::endian::big ? 4 : 0;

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
std::array<sock_filter, program_length()> filter_program(int earlier)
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
			    offsetof(seccomp_data, args) + sizeof(std::uint64_t) * rule.checked +
			    low_half));
			for (std::size_t i = 0; i < rule.count; ++i) {
				program[at++] =
				    jump_if(resolved(rule.values[i], earlier),
				            static_cast<std::uint8_t>(rule.count - i), 0);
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

Failure confine(int earlier)
{
	const auto program = filter_program(earlier);
	const sock_fprog filter{static_cast<unsigned short>(program.size()),
	                        const_cast<sock_filter *>(program.data())};
	if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) < 0)
		return errno == EINVAL ? Failure{} : call_failed(failure::confining);
	const long loaded =
	    syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, SECCOMP_FILTER_FLAG_TSYNC, &filter);
	if (loaded == 0 || (loaded < 0 && (errno == ENOSYS || errno == EINVAL)))
		return {};
	// A positive result names the thread that could not take the filter.
	return loaded > 0 ? Failure{failure::confining, ESRCH} : call_failed(failure::confining);
}
#else
Failure confine(int /*earlier*/)
{
	return {};
}
#endif
