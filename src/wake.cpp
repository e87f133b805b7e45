// Sleeping and waking over an eventfd.
#include "wake.hpp"

#include "report.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>

int make_wakeup(const char *what)
{
	// Non-blocking, so a write to a full count fails with EAGAIN instead of holding up the waking
	// thread.
	const int event = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
	if (event < 0)
		fail(what);
	return event;
}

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

bool sleep_on(int event, int timeout_ms, const char *what, int watched)
{
	// No events are asked of `watched`: poll reports POLLERR regardless, and skips a descriptor of
	// -1, leaving its revents 0.
	std::array<pollfd, 2> fds{{{event, POLLIN, 0}, {watched, 0, 0}}};
	if (poll(fds.data(), fds.size(), timeout_ms) < 0) {
		if (errno == EINTR)
			return false;
		fail(what);
	}
	std::uint64_t count = 0;
	// One read resets the count to 0, so three wakes before it end one sleep, not three.
	if ((fds[0].revents & POLLIN) != 0 && read(event, &count, sizeof count) < 0 &&
	    errno != EAGAIN && errno != EINTR)
		fail(what);
	return (fds[1].revents & POLLERR) != 0;
}
