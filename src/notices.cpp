// The drop and cut notices: read once an interval, told on standard error.
#include "notices.hpp"

#include "socket.hpp"

#include <poll.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <string_view>

namespace
{

constexpr std::string_view drops_text = "Datagrama galduak: ";
constexpr std::string_view cuts_text = "Datagrama moztuak: ";
// Milliseconds between two readings of the kernel's drop count.
constexpr int reading_interval_ms = 1000;

std::int64_t now_ms()
{
	timespec now{};
	clock_gettime(CLOCK_MONOTONIC_COARSE, &now);
	return std::int64_t{now.tv_sec} * 1000 + now.tv_nsec / 1000000;
}

// Writes what is left of the notice as far as standard error takes it now:
// it may be the same stalled pipe as standard output, and no thread may wait
// for it. A notice that cannot be written is not a failure.
void write_notice(Notices &notices)
{
	while (notices.unwritten > 0) {
		pollfd err{STDERR_FILENO, POLLOUT, 0};
		if (poll(&err, 1, 0) != 1)
			return;
		if ((err.revents & POLLOUT) == 0) {
			// Closed, or nobody reads it: this notice will never be shown.
			if ((err.revents & (POLLERR | POLLHUP | POLLNVAL)) != 0)
				notices.unwritten = 0;
			return;
		}
		const ssize_t written = write(
		    STDERR_FILENO, notices.line.data() + notices.line_size - notices.unwritten,
		    notices.unwritten);
		if (written < 0) {
			if (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK)
				notices.unwritten = 0;
			return;
		}
		notices.unwritten -= static_cast<std::size_t>(written);
	}
}

// Puts "`text`N\n" at `at`; returns its end.
char *put_line(char *at, std::string_view text, std::uint32_t count)
{
	at = std::copy(text.begin(), text.end(), at);
	at = std::to_chars(at, at + 10, count).ptr;
	*at++ = '\n';
	return at;
}

// Reads the counts when a reading is due, once an interval at most, and
// tells those that moved. Returns at once when the other thread is at it.
void tell(Notices &notices)
{
	if (notices.claimed.test_and_set(std::memory_order_acquire))
		return;
	const std::int64_t now = now_ms();
	if (now >= notices.next_reading_ms.load(std::memory_order_relaxed) &&
	    notices.reading_due.exchange(false)) {
		notices.next_reading_ms.store(now + reading_interval_ms, std::memory_order_relaxed);
		if (notices.counter_works.load(std::memory_order_relaxed) &&
		    !read_drops(notices.sock, notices.drops_read))
			notices.counter_works.store(false, std::memory_order_relaxed);
		notices.cuts_read = notices.cuts.load(std::memory_order_relaxed);
		if (notices.unwritten == 0) {
			char *end = notices.line.data();
			if (notices.drops_read != notices.drops_told)
				end = put_line(end, drops_text, notices.drops_read);
			if (notices.cuts_read != notices.cuts_told)
				end = put_line(end, cuts_text, notices.cuts_read);
			notices.line_size = notices.unwritten =
			    static_cast<std::size_t>(end - notices.line.data());
			notices.drops_told = notices.drops_read;
			notices.cuts_told = notices.cuts_read;
		}
	}
	write_notice(notices);
	// A notice half written, or a count not told yet: look again later.
	if (notices.unwritten > 0 || notices.drops_read != notices.drops_told ||
	    notices.cuts_read != notices.cuts_told)
		notices.reading_due.store(true);
	notices.claimed.clear(std::memory_order_release);
}

} // namespace

bool makes_reading_due(Notices &notices, std::size_t received, std::uint32_t cut)
{
	if (cut > 0) {
		notices.cuts.store(notices.cuts.load(std::memory_order_relaxed) + cut,
		                   std::memory_order_relaxed);
		// Stored each time, after the count, so the reading sees it.
		return !notices.reading_due.exchange(true);
	}
	// A drop needs a full queue, so the batch after one always holds more
	// than one datagram.
	if (received <= 1 || notices.reading_due.load(std::memory_order_relaxed) ||
	    !notices.counter_works.load(std::memory_order_relaxed))
		return false;
	notices.reading_due.store(true);
	return true;
}

void while_stalled(Notices &notices)
{
	notices.reading_due.store(true);
	tell(notices);
}

int ms_until_reading(const Notices &notices)
{
	return static_cast<int>(std::clamp<std::int64_t>(
	    notices.next_reading_ms.load(std::memory_order_relaxed) - now_ms(), 0,
	    reading_interval_ms));
}

int tell_if_due(Notices &notices)
{
	if (notices.reading_due.load(std::memory_order_relaxed))
		tell(notices);
	return notices.reading_due.load() ? ms_until_reading(notices) : -1;
}

void tell_at_stop(Notices &notices)
{
	notices.next_reading_ms.store(0, std::memory_order_relaxed);
	notices.reading_due.store(true);
	tell(notices);
}
