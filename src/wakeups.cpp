// The two threads' wake-ups: eventfds, and the flags that say who sleeps.
#include "wakeups.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <array>
#include <cerrno>

namespace
{

// Sleeps until `event` is signalled or `timeout_ms` passes (-1: no limit).
// `watched`, unless -1, is a descriptor whose error ends the sleep too:
// `watched_failed` says it did.
Failure sleep_on(int event, int timeout_ms, const char *what, int watched, bool &watched_failed)
{
	std::array<pollfd, 2> fds{{{event, POLLIN, 0}, {watched, 0, 0}}};
	watched_failed = false;
	if (poll(fds.data(), fds.size(), timeout_ms) < 0)
		return errno == EINTR ? Failure{} : call_failed(what);
	std::uint64_t count = 0;
	if ((fds[0].revents & POLLIN) != 0 && read(event, &count, sizeof count) < 0 &&
	    errno != EAGAIN && errno != EINTR)
		return call_failed(what);
	watched_failed = (fds[1].revents & POLLERR) != 0;
	return {};
}

} // namespace

Failure wake_up(int event, const char *what)
{
	const std::uint64_t one = 1;
	while (write(event, &one, sizeof one) < 0) {
		// EAGAIN: the count is full, so the sleeper is woken already.
		if (errno == EAGAIN)
			return {};
		if (errno != EINTR)
			return call_failed(what);
	}
	return {};
}

Wakeups make_wakeups(Failure &fault)
{
	const int writer_event = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
	const int receiver_event = writer_event < 0 ? -1 : eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
	fault = receiver_event < 0 ? call_failed(failure::starting_thread) : Failure{};
	return {.writer_event = writer_event, .receiver_event = receiver_event};
}

Failure wake_writer_if_asleep(Wakeups &wakeups)
{
	if (wakeups.writer_sleeps.load())
		return wake_up(wakeups.writer_event, failure::receiving);
	return {};
}

Failure wake_writer(const Wakeups &wakeups)
{
	return wake_up(wakeups.writer_event, failure::receiving);
}

Failure sleep_for_room(Wakeups &wakeups, const Backlog &backlog, std::uint64_t size, int timeout_ms)
{
	// A wake-up may be owed: the writer must be at work to free room.
	if (const Failure fault = wake_writer_if_asleep(wakeups))
		return fault;
	wakeups.receiver_sleeps.store(true);
	Failure fault{};
	if (backlog_room(backlog) < size) {
		bool unwatched = false;
		fault =
		    sleep_on(wakeups.receiver_event, timeout_ms, failure::receiving, -1, unwatched);
	}
	wakeups.receiver_sleeps.store(false);
	return fault;
}

Failure wake_receiver_if_asleep(Wakeups &wakeups)
{
	if (wakeups.receiver_sleeps.load())
		return wake_up(wakeups.receiver_event, failure::writing);
	return {};
}

Failure sleep_until_more(Wakeups &wakeups, const Backlog &backlog, const Drain &drain,
                         int timeout_ms, int watched, bool &watched_failed)
{
	wakeups.writer_sleeps.store(true);
	Failure fault{};
	watched_failed = false;
	if (backlog_caught_up(backlog, drain))
		fault = sleep_on(wakeups.writer_event, timeout_ms, failure::writing, watched,
		                 watched_failed);
	wakeups.writer_sleeps.store(false);
	return fault;
}

Failure rest_writer(const Wakeups &wakeups, int timeout_ms)
{
	bool unwatched = false;
	return sleep_on(wakeups.writer_event, timeout_ms, failure::writing, -1, unwatched);
}
