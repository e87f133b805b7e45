#include "wake.hpp"

#include "output.hpp"
#include "report.hpp"

#include <poll.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>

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

void sleep_on(int event, int out_pipe, int timeout_ms, const char *what)
{
	std::array<pollfd, 2> fds{{{event, POLLIN, 0}, {out_pipe, 0, 0}}};
	if (poll(fds.data(), fds.size(), timeout_ms) < 0) {
		if (errno == EINTR)
			return;
		fail(what);
	}
	if ((fds[1].revents & POLLERR) != 0)
		reader_gone();
	std::uint64_t count = 0;
	if ((fds[0].revents & POLLIN) != 0 && read(event, &count, sizeof count) < 0 &&
	    errno != EAGAIN && errno != EINTR)
		fail(what);
}
