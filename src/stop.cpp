// The stop signals: taken, marked, and the end by the signal that came.
#include "stop.hpp"

#include "tunables.hpp"
#include "wakeups.hpp"

#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdint>

namespace
{

// A handler reaches only what is static. Lock-free atomics, and plain values
// written before the handlers are installed, are safe in one.
std::atomic<int> stop_signal{0};
std::atomic<bool> receiver_done{false};
std::atomic<int> receive_error{0}; // set before receiver_done, when a receive failed
int writer_event = -1;
pid_t receiver = 0; // the receiving thread's id, for the interrupts
// Which of the stop signals this run took a handler for.
std::array<bool, stop_signals.size()> taken{};

// ARMv5 (armel) has no atomic instructions: there its atomics call the
// kernel's helper through libgcc, lock-free as well, but not known so to the
// compiler.
#if !(defined(__arm__) && __ARM_ARCH < 6)
static_assert(std::atomic<int>::is_always_lock_free);
#endif

sigset_t stop_set()
{
	sigset_t set;
	sigemptyset(&set);
	for (const StopSignal &stop : stop_signals)
		sigaddset(&set, stop.number);
	return set;
}

// Each change of the phase leaves the writer a wake-up (stop.hpp says why).
// Nothing can go wrong there but a full count, which has woken it already.
void phase_changed()
{
	(void)wake_up(writer_event, failure::receiving);
}

void on_stop(int sig)
{
	const int saved = errno;
	int none = 0;
	stop_signal.compare_exchange_strong(none, sig);
	struct sigaction fallback {
	};
	fallback.sa_handler = SIG_DFL;
	for (std::size_t i = 0; i < stop_signals.size(); ++i) {
		if (taken[i])
			(void)sigaction(stop_signals[i].number, &fallback, nullptr);
	}
	phase_changed();
	errno = saved;
}

// Does nothing: its one work is that the receive it lands in returns EINTR.
void on_interrupt(int /*sig*/)
{
}

bool handle(int sig, void (*handler)(int))
{
	struct sigaction action {
	};
	action.sa_handler = handler;
	action.sa_mask = stop_set();
	// No SA_RESTART: the receive must return to look at the mark.
	action.sa_flags = 0;
	return sigaction(sig, &action, nullptr) == 0;
}

Failure set_mask(int how, const sigset_t &set)
{
	if (const int error = pthread_sigmask(how, &set, nullptr); error != 0)
		return {failure::starting_thread, error};
	return {};
}

} // namespace

Failure block_stop_signals()
{
	return set_mask(SIG_BLOCK, stop_set());
}

Failure take_stop_signals(int writer_wakeup)
{
	writer_event = writer_wakeup;
	receiver = gettid();
	if (!handle(SIGURG, on_interrupt))
		return call_failed(failure::starting_thread);
	for (std::size_t i = 0; i < stop_signals.size(); ++i) {
		struct sigaction now {
		};
		if (sigaction(stop_signals[i].number, nullptr, &now) < 0)
			return call_failed(failure::starting_thread);
		taken[i] = !(stop_signals[i].stays_ignored && now.sa_handler == SIG_IGN);
		if (taken[i] && !handle(stop_signals[i].number, on_stop))
			return call_failed(failure::starting_thread);
	}
	// A signal that came meanwhile is taken now.
	return set_mask(SIG_UNBLOCK, stop_set());
}

bool stop_requested()
{
	return stop_signal.load(std::memory_order_acquire) != 0;
}

int stop_signal_taken()
{
	return stop_signal.load();
}

int receive_failure()
{
	return receiver_done.load() ? receive_error.load() : 0;
}

void receiver_stopped()
{
	receiver_done.store(true);
	phase_changed();
}

void receiver_failed(int error)
{
	receive_error.store(error);
	receiver_done.store(true);
	phase_changed();
}

StopPhase stop_phase()
{
	if (receiver_done.load())
		return StopPhase::received;
	return stop_requested() ? StopPhase::receiving : StopPhase::none;
}

int interrupt_receiver(int limit_ms)
{
	// Fails only when the thread has ended, and then the process has too.
	(void)tgkill(getpid(), receiver, SIGURG);
	return limit_ms < 0 ? interrupt_ms : std::min(limit_ms, interrupt_ms);
}

void signal_this_thread(int sig)
{
	// Sent by the server itself, not raise(): what the C library does around
	// the call is its own and may change.
	(void)tgkill(getpid(), gettid(), sig);
}
