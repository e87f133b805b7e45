// The notices on standard error: the drop and cut counts, read once an
// interval, and the output's own.
#include "notices.hpp"

#include "handover.hpp"
#include "output.hpp"
#include "socket.hpp"

#include <poll.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <span>

namespace
{

std::int64_t now_ms()
{
	timespec now{};
	clock_gettime(CLOCK_MONOTONIC_COARSE, &now);
	return std::int64_t{now.tv_sec} * 1000 + now.tv_nsec / 1000000;
}

// Writes what is left of the notice as far as standard error takes it now:
// it may be the same stalled pipe as standard output, and no thread may wait
// for it, but at the stop. A notice that cannot be written is not a failure.
void write_notice(Notices &notices)
{
	if (notices.shares_output && !notices.last_call && !output_line_done())
		return;
	// At the stop this is the last chance: the reader is given the time a
	// stopping server gives it to read the output.
	const int wait_ms = notices.last_call ? read_wait_ms : 0;
	while (notices.unwritten > 0) {
		pollfd err{STDERR_FILENO, POLLOUT, 0};
		if (poll(&err, 1, wait_ms) != 1)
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

// Holding the claim: moves what is left unwritten to the front of the line,
// so that new lines go after it.
void compact(Notices &notices)
{
	std::memmove(notices.line.data(),
	             notices.line.data() + notices.line_size - notices.unwritten,
	             notices.unwritten);
	notices.line_size = notices.unwritten;
}

// Holding the claim: adds the notice's line to what waits, if it fits.
void add_line(Notices &notices, std::span<const char> line)
{
	compact(notices);
	if (notices.line_size + line.size() > notices.line.size())
		return;
	std::copy(line.begin(), line.end(), notices.line.data() + notices.line_size);
	notices.line_size += line.size();
	notices.unwritten += line.size();
}

void add_count(Notices &notices, const notice::Text &text, std::uint64_t count)
{
	std::array<char, notice::line_max> line{};
	add_line(notices, std::span{line}.first(notice::line(line, text, count)));
}

// Reads the counts when a reading is due, once an interval at most, and
// tells those that moved. Holds the claim.
Failure read_and_tell(Notices &notices)
{
	const std::int64_t now = now_ms();
	if (now >= notices.next_reading_ms.load(std::memory_order_relaxed) &&
	    notices.reading_due.exchange(0) != 0) {
		notices.next_reading_ms.store(now + reading_interval_ms, std::memory_order_relaxed);
		if (notices.counter_works.load(std::memory_order_relaxed)) {
			bool counted = false;
			if (const Failure fault =
			        read_drops(notices.sock, notices.drops_read, counted))
				return fault;
			if (!counted)
				notices.counter_works.store(false, std::memory_order_relaxed);
		}
		notices.cuts_read = notices.cuts.load(std::memory_order_relaxed);
		// A line still half written waits for the end of it before the next.
		if (notices.unwritten == 0) {
			if (notices.drops_read != notices.drops_told) {
				add_count(notices, notice::drops, notices.drops_read);
				notices.drops_told = notices.drops_read;
				if (notices.kept >= 0)
					keep_count(notices.kept, notices.sock_id,
					           notices.drops_told);
			}
			if (notices.cuts_read != notices.cuts_told) {
				add_count(notices, notice::cuts, notices.cuts_read);
				notices.cuts_told = notices.cuts_read;
			}
		}
	}
	write_notice(notices);
	// A notice half written, or a count not told yet: look again later.
	if (notices.unwritten > 0 || notices.drops_read != notices.drops_told ||
	    notices.cuts_read != notices.cuts_told)
		notices.reading_due.store(1);
	return {};
}

// Returns at once when the other thread is at it.
Failure tell(Notices &notices)
{
	if (notices.claimed.test_and_set(std::memory_order_acquire))
		return {};
	const Failure fault = read_and_tell(notices);
	notices.claimed.clear(std::memory_order_release);
	return fault;
}

// Writing thread: waits for the claim, which the receiving thread holds
// only for a reading and a write that does not wait.
void claim(Notices &notices)
{
	while (notices.claimed.test_and_set(std::memory_order_acquire)) {
	}
}

// Writing thread, holding the claim: tells the output's notice now.
void tell_output(Notices &notices)
{
	write_notice(notices);
	if (notices.unwritten > 0)
		notices.reading_due.store(1);
	notices.claimed.clear(std::memory_order_release);
}

} // namespace

Notices make_notices(const Socket &sock, int kept, bool shares_output)
{
	const int count = kept >= 0 ? kept : new_kept_count();
	const std::uint32_t told = count >= 0 ? take_kept_count(count, sock.id) : 0;
	return {.sock = sock.fd,
	        .kept = count,
	        .sock_id = sock.id,
	        .shares_output = shares_output,
	        .drops_read = told,
	        .drops_told = told};
}

bool count_batch(Notices &notices, std::size_t received, std::uint32_t cut)
{
	if (cut > 0) {
		notices.cuts.store(notices.cuts.load(std::memory_order_relaxed) + cut,
		                   std::memory_order_relaxed);
		// Stored each time, after the count, so the reading sees it.
		return notices.reading_due.exchange(1) == 0;
	}
	// A drop needs a full queue, so the batch after one always holds more
	// than one datagram.
	if (received <= 1 || notices.reading_due.load(std::memory_order_relaxed) != 0 ||
	    !notices.counter_works.load(std::memory_order_relaxed))
		return false;
	notices.reading_due.store(1);
	return true;
}

Failure while_stalled(Notices &notices)
{
	notices.reading_due.store(1);
	// On the output's own stream a notice from here could land inside the
	// line the writing thread is writing: that thread tells it after its write.
	return notices.shares_output ? Failure{} : tell(notices);
}

bool hold_shared_stream(Notices &notices)
{
	return !notices.shares_output || !notices.claimed.test_and_set(std::memory_order_acquire);
}

void let_go_of_shared_stream(Notices &notices)
{
	if (notices.shares_output)
		notices.claimed.clear(std::memory_order_release);
}

int ms_until_reading(const Notices &notices)
{
	return static_cast<int>(std::clamp<std::int64_t>(
	    notices.next_reading_ms.load(std::memory_order_relaxed) - now_ms(), 0,
	    reading_interval_ms));
}

Failure tell_if_due(Notices &notices, int &limit_ms)
{
	Failure fault{};
	if (notices.reading_due.load(std::memory_order_relaxed) != 0)
		fault = tell(notices);
	limit_ms = notices.reading_due.load() != 0 ? ms_until_reading(notices) : -1;
	return fault;
}

Failure tell_at_stop(Notices &notices)
{
	claim(notices);
	notices.last_call = true;
	notices.next_reading_ms.store(0, std::memory_order_relaxed);
	notices.reading_due.store(1);
	const Failure fault = read_and_tell(notices);
	notices.claimed.clear(std::memory_order_release);
	return fault;
}

void tell_output_full(Notices &notices, int error)
{
	std::array<char, notice::line_max> line{};
	const std::size_t size = notice::error_line(line, notice::output_full, error);
	claim(notices);
	notices.full_since_ms = now_ms();
	add_line(notices, std::span{line}.first(size));
	tell_output(notices);
}

void tell_output_back(Notices &notices)
{
	claim(notices);
	const std::int64_t waited_ms = now_ms() - notices.full_since_ms;
	notices.full_since_ms = -1;
	add_count(notices, notice::output_back, static_cast<std::uint64_t>(waited_ms / 1000));
	tell_output(notices);
}

void tell_unwritten(Notices &notices, std::uint64_t bytes)
{
	tell_bytes(notices, notice::unwritten, bytes);
}

void tell_bytes(Notices &notices, const notice::Text &text, std::uint64_t bytes)
{
	claim(notices);
	add_count(notices, text, bytes);
	tell_output(notices);
}

void tell_handover(Notices &notices, const Handover &handed)
{
	std::array<char, notice::line_max> line{};
	for (std::size_t i = 0; i < kept_names.size(); ++i) {
		if (handed.refused[i]) {
			claim(notices);
			add_line(notices, std::span{line}.first(notice::name_line(
			                      line, notice::kept_wrong, kept_names[i])));
			tell_output(notices);
		}
	}
	if (const int error = manager_failure(); error != 0) {
		claim(notices);
		add_line(notices,
		         std::span{line}.first(notice::error_line(line, notice::not_kept, error)));
		tell_output(notices);
	}
}
