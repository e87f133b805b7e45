// The two threads' wake-ups: eventfds, and the flags that say who sleeps.
#include "wakeups.hpp"

#include "report.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <array>
#include <cerrno>

namespace
{

int make_event()
{
	const int event = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
	if (event < 0)
		fail(failure::starting_thread);
	return event;
}

// Wakes a thread sleeping on `event`; `what` names the job of the calling
// thread in a failure report.
void wake(int event, const char *what)
{
	const std::uint64_t one = 1;
	while (write(event, &one, sizeof one) < 0) {
		// EAGAIN: the count is full, so the sleeper is woken already.
		if (errno == EAGAIN)
			return;
		if (errno != EINTR)
			fail(what);
	}
}

// Sleeps until `event` is signalled or `timeout_ms` passes (-1: no limit).
// `watched`, unless -1, is a descriptor whose error ends the sleep too: true
// when it did.
bool sleep_on(int event, int timeout_ms, const char *what, int watched = -1)
{
	std::array<pollfd, 2> fds{{{event, POLLIN, 0}, {watched, 0, 0}}};
	if (poll(fds.data(), fds.size(), timeout_ms) < 0) {
		if (errno == EINTR)
			return false;
		fail(what);
	}
	std::uint64_t count = 0;
	if ((fds[0].revents & POLLIN) != 0 && read(event, &count, sizeof count) < 0 &&
	    errno != EAGAIN && errno != EINTR)
		fail(what);
	return (fds[1].revents & POLLERR) != 0;
}

} // namespace

Wakeups make_wakeups()
{
	return {.writer_event = make_event(), .receiver_event = make_event()};
}

void wake_writer(Wakeups &wakeups)
{
	if (wakeups.writer_sleeps.load())
		wake(wakeups.writer_event, failure::receiving);
}

void wake_writer_anyway(const Wakeups &wakeups)
{
	wake(wakeups.writer_event, failure::receiving);
}

void sleep_for_room(Wakeups &wakeups, const Backlog &backlog, std::uint64_t size, int timeout_ms)
{
	// A wake-up may be owed: the writer must be at work to free room.
	wake_writer(wakeups);
	wakeups.receiver_sleeps.store(true);
	if (backlog_room(backlog) < size)
		sleep_on(wakeups.receiver_event, timeout_ms, failure::receiving);
	wakeups.receiver_sleeps.store(false);
}

void wake_receiver(Wakeups &wakeups)
{
	if (wakeups.receiver_sleeps.load())
		wake(wakeups.receiver_event, failure::writing);
}

bool sleep_until_more(Wakeups &wakeups, const Backlog &backlog, const Drain &drain, int timeout_ms,
                      int watched)
{
	wakeups.writer_sleeps.store(true);
	const bool watched_failed =
	    backlog_caught_up(backlog, drain) &&
	    sleep_on(wakeups.writer_event, timeout_ms, failure::writing, watched);
	wakeups.writer_sleeps.store(false);
	return watched_failed;
}

void rest_writer(Wakeups &wakeups, int timeout_ms)
{
	(void)sleep_on(wakeups.writer_event, timeout_ms, failure::writing);
}
