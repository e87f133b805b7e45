// The notices on standard error: the drop and cut counts, read once an
// interval, and the output's own.
#include "notices.hpp"

#include "handover.hpp"
#include "lines.hpp"
#include "socket.hpp"

#include <time.h>

#include <algorithm>
#include <array>
#include <span>

namespace
{

std::int64_t now_ms()
{
	timespec now{};
	clock_gettime(CLOCK_MONOTONIC_COARSE, &now);
	return std::int64_t{now.tv_sec} * 1000 + now.tv_nsec / 1000000;
}

void add_count(const notice::Text &text, std::uint64_t count)
{
	std::array<char, notice::line_max> line{};
	lines::add(std::span{line}.first(notice::line(line, text, count)));
}

// Holding the claim: makes the reading when one is due, once an interval at
// most, and tells the counts that moved.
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
		// Lines still waiting are written before these join them.
		if (!lines::waiting()) {
			if (notices.drops_read != notices.drops_told) {
				add_count(notice::drops, notices.drops_read);
				notices.drops_told = notices.drops_read;
				if (notices.kept >= 0)
					keep_count(notices.kept, notices.sock_id,
					           notices.drops_told);
			}
			if (notices.cuts_read != notices.cuts_told) {
				add_count(notice::cuts, notices.cuts_read);
				notices.cuts_told = notices.cuts_read;
			}
		}
	}
	lines::write_out();
	// A line still waiting, or a count not told yet: look again later.
	if (lines::waiting() || notices.drops_read != notices.drops_told ||
	    notices.cuts_read != notices.cuts_told)
		notices.reading_due.store(1);
	return {};
}

// Writing thread, holding the claim, a line of the output's added: writes
// it now, and where it waits, comes back for it with the next reading.
void write_and_let_go(Notices &notices)
{
	lines::write_out();
	if (lines::waiting())
		notices.reading_due.store(1);
	lines::let_go();
}

} // namespace

Notices make_notices(const Socket &sock, int kept)
{
	const int count = kept >= 0 ? kept : new_kept_count();
	const std::uint32_t told = count >= 0 ? take_kept_count(count, sock.id) : 0;
	lines::claim();
	const bool start_waits = lines::waiting();
	lines::let_go();
	return {.sock = sock.fd,
	        .kept = count,
	        .sock_id = sock.id,
	        .reading_due = start_waits ? 1 : 0,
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
	// line the writing thread is writing: that thread tells it after its
	// write. Elsewhere, unless the writing thread is telling already.
	if (lines::shares_output() || !lines::try_claim())
		return {};
	const Failure fault = read_and_tell(notices);
	lines::let_go();
	return fault;
}

int ms_until_reading(const Notices &notices)
{
	return static_cast<int>(std::clamp<std::int64_t>(
	    notices.next_reading_ms.load(std::memory_order_relaxed) - now_ms(), 0,
	    reading_interval_ms));
}

Failure reading_if_due(Notices &notices, int &limit_ms)
{
	Failure fault{};
	if (notices.reading_due.load(std::memory_order_relaxed) != 0 && lines::try_claim()) {
		fault = read_and_tell(notices);
		lines::let_go();
	}
	limit_ms = notices.reading_due.load() != 0 ? ms_until_reading(notices) : -1;
	return fault;
}

Failure last_reading(Notices &notices)
{
	lines::claim();
	lines::last_call();
	notices.next_reading_ms.store(0, std::memory_order_relaxed);
	notices.reading_due.store(1);
	const Failure fault = read_and_tell(notices);
	lines::let_go();
	return fault;
}

void tell_output_full(Notices &notices, int error)
{
	lines::claim();
	// While the spell before is not written yet, this one is not told, nor
	// its end: nobody has read that one either.
	if (lines::written_to(notices.spell_end)) {
		std::array<char, notice::line_max> line{};
		lines::add(
		    std::span{line}.first(notice::error_line(line, notice::output_full, error)));
		notices.full_since_ms = now_ms();
	}
	write_and_let_go(notices);
}

void tell_output_back(Notices &notices)
{
	lines::claim();
	if (notices.full_since_ms >= 0) {
		const std::int64_t waited_ms = now_ms() - notices.full_since_ms;
		notices.full_since_ms = -1;
		add_count(notice::output_back, static_cast<std::uint64_t>(waited_ms / 1000));
		notices.spell_end = lines::end_mark();
	}
	write_and_let_go(notices);
}

void tell_unwritten(std::uint64_t bytes)
{
	lines::tell_count(notice::unwritten, bytes);
}

void tell_handover(const Handover &handed)
{
	for (std::size_t i = 0; i < kept_names.size(); ++i) {
		if (handed.refused[i])
			lines::tell_name(notice::kept_wrong, kept_names[i]);
	}
	if (const int error = manager_failure(); error != 0)
		lines::tell_error(notice::not_kept, error);
}
