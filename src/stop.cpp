#include "stop.hpp"

#include "report.hpp"

#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdlib>

namespace
{

// A handler reaches only what is static. Lock-free atomics and a plain
// descriptor written before the handlers are installed are safe in one.
std::atomic<int> stop_signal{0};
std::atomic<bool> receiver_done{false};
int writer_event = -1;
pthread_t receiver{};

static_assert(std::atomic<int>::is_always_lock_free);

sigset_t stop_signals()
{
	sigset_t set;
	sigemptyset(&set);
	sigaddset(&set, SIGTERM);
	sigaddset(&set, SIGINT);
	return set;
}

void on_stop(int sig)
{
	const int saved = errno;
	int none = 0;
	stop_signal.compare_exchange_strong(none, sig);
	struct sigaction fallback {
	};
	fallback.sa_handler = SIG_DFL;
	(void)sigaction(SIGTERM, &fallback, nullptr);
	(void)sigaction(SIGINT, &fallback, nullptr);
	const std::uint64_t one = 1;
	// A full count has woken it already; nothing else can go wrong here.
	const ssize_t written = write(writer_event, &one, sizeof one);
	(void)written;
	errno = saved;
}

// Does nothing: its one work is that the receive it lands in returns EINTR.
void on_interrupt(int /*sig*/)
{
}

void handle(int sig, void (*handler)(int))
{
	struct sigaction action {
	};
	action.sa_handler = handler;
	action.sa_mask = stop_signals();
	// No SA_RESTART: the receive must return to look at the mark.
	action.sa_flags = 0;
	if (sigaction(sig, &action, nullptr) < 0)
		fail(failure::starting_thread);
}

} // namespace

void block_stop_signals()
{
	receiver = pthread_self();
	const sigset_t set = stop_signals();
	if (const int error = pthread_sigmask(SIG_BLOCK, &set, nullptr); error != 0) {
		errno = error;
		fail(failure::starting_thread);
	}
}

void take_stop_signals(int wake_writer)
{
	writer_event = wake_writer;
	handle(SIGURG, on_interrupt);
	handle(SIGTERM, on_stop);
	handle(SIGINT, on_stop);
	// A signal that came meanwhile is taken now.
	const sigset_t set = stop_signals();
	if (const int error = pthread_sigmask(SIG_UNBLOCK, &set, nullptr); error != 0) {
		errno = error;
		fail(failure::starting_thread);
	}
}

bool stop_requested()
{
	return stop_signal.load(std::memory_order_acquire) != 0;
}

void receiver_stopped()
{
	receiver_done.store(true);
}

bool receiver_has_stopped()
{
	return receiver_done.load();
}

void interrupt_receiver()
{
	// Fails only when the thread has ended, and then the process has too.
	(void)pthread_kill(receiver, SIGURG);
}

void end_by_stop_signal()
{
	const int sig = stop_signal.load();
	sigset_t set;
	sigemptyset(&set);
	sigaddset(&set, sig);
	// The handler gave the signal its default action back: this ends the process.
	(void)pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
	(void)raise(sig);
	// cppcheck-suppress unreachableCode ; reached only if something held the signal
	std::_Exit(128 + sig);
}
