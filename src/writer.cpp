// The writing thread's loop: take what waits, end if the stop says so,
// write, tell the notices, sleep.
#include "writer.hpp"

#include "end.hpp"
#include "lines.hpp"
#include "stop.hpp"
#include "tunables.hpp"

#include <pthread.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>

namespace
{

// Set by the writing thread as its own code begins: the C library's start-up
// of the thread is over, so none of its calls come after the filter.
std::atomic<bool> writer_running{false};

// Ends the server once its stop has nothing more to write, or a full
// output nothing more it can write (`unwritten` bytes): tells the counts,
// gives the journal time to read what was written, and ends as the stop asks.
[[noreturn]] void end_written_out(Notices &notices, const Output &out, std::uint64_t unwritten)
{
	if (unwritten > 0)
		tell_unwritten(unwritten);
	must(last_reading(notices));
	if (unwritten == 0 && out.stream)
		wait_until_read(STDOUT_FILENO, read_wait_ms);
	end_server(Way::stopped);
}

// Where an earlier server's stream to the same reader still held what that
// reader had not read: follows it, as long as it takes, then writes the
// start's texts, which main left to this thread. The receiving thread
// receives into the backlog meanwhile.
void start_after_earlier(int earlier)
{
	follow_earlier(earlier);
	// A stream: it is never full, so no stop ends these writes early.
	must(write_all(banner).failed);
	// The start's notices waited for the banner's last line.
	lines::write_waiting();
	must(announce().failed);
}

// What the last turn of the loop showed of standard output.
enum class Showed { nothing, room, full };

// Tells what the last write showed of the output (`full_error` the reason
// where it was full), and the counts when a reading is due. Returns how long
// the writer may sleep before the next reading (-1: none is due).
int notices_after_write(Notices &notices, bool &full, Showed showed, int full_error)
{
	if (showed == Showed::full && !full) {
		full = true;
		tell_output_full(notices, full_error);
	} else if (showed == Showed::room && full) {
		full = false;
		tell_output_back(notices);
	}
	int limit_ms = -1;
	must(reading_if_due(notices, limit_ms));
	return limit_ms;
}

// The writing thread's loop; it ends the process itself, every way it can.
void *writer_thread(void *state)
{
	writer_running.store(true, std::memory_order_release);
	const Writer &writer = *static_cast<const Writer *>(state);
	Backlog &backlog = writer.backlog;
	Drain drain = backlog_drain(backlog);
	if (writer.earlier >= 0)
		start_after_earlier(writer.earlier);
	// What the server before held, which the backlog may hold from the
	// start, comes after the status text.
	while (!announced())
		must(rest_writer(writer.wakeups, announce_poll_ms));
	// Standard output with no room left is a wait, told once at its start
	// and once at its end; the backlog, then the socket's queue, hold what
	// comes meanwhile.
	bool full = false;
	for (;;) {
		// Looked at before the backlog: once the receiving thread has
		// stopped, what waits after it is all there will be.
		const StopPhase stop = stop_phase();
		std::array<iovec, 2> pieces{};
		const Begun begun = backlog_begin_write(backlog, drain, pieces);
		// A stop cannot wait for room that may never come.
		const bool stuck = full && stop != StopPhase::none;
		if ((begun.pieces == 0 && stop == StopPhase::received) || stuck)
			end_written_out(writer.notices, writer.out, stuck ? begun.held : 0);

		Showed showed = Showed::nothing;
		int full_error = 0;
		if (begun.pieces > 0) {
			const Wrote wrote = write_blocking(pieces.data(), begun.pieces);
			must(wrote.failed);
			full_error = wrote.full;
			showed = full_error != 0 ? Showed::full : Showed::room;
			if (showed == Showed::room) {
				if (!backlog_end_write(backlog, drain, wrote.size))
					end_server(Way::failed, call_failed(failure::writing));
				must(wake_receiver_if_asleep(writer.wakeups));
			}
		}
		// After each write, and before each sleep, which it may shorten.
		int limit_ms = notices_after_write(writer.notices, full, showed, full_error);
		if (full) {
			// Until the next try, or a reading; a stop signal wakes it.
			must(rest_writer(writer.wakeups, limit_ms < 0
			                                     ? full_retry_ms
			                                     : std::min(limit_ms, full_retry_ms)));
			continue;
		}
		if (begun.pieces > 0)
			continue;

		// Idle: sleep until there is more to write, or a reading is due, or
		// a stop needs the receiving thread interrupted again.
		if (stop == StopPhase::receiving)
			limit_ms = interrupt_receiver(limit_ms);
		bool reader_gone = false;
		must(sleep_until_more(writer.wakeups, backlog, drain, limit_ms, writer.out.pipe,
		                      reader_gone));
		if (reader_gone)
			end_server(Way::reader_gone);
	}
}

} // namespace

Failure start_writer(const Writer &writer)
{
	if (const Failure fault = block_stop_signals())
		return fault;
	// A small stack of its own: the default 8 MiB mapping could be given a
	// huge page where the kernel hands them out unasked, 2 MiB for a thread
	// that needs a few KiB.
	pthread_attr_t small{};
	pthread_t thread{};
	int error = pthread_attr_init(&small);
	if (error == 0)
		error = pthread_attr_setstacksize(&small, writer_stack);
	if (error == 0)
		error =
		    pthread_create(&thread, &small, writer_thread, const_cast<Writer *>(&writer));
	(void)pthread_attr_destroy(&small);
	if (error != 0)
		return {failure::starting_thread, error};
	// Microseconds, once at start; the confinement that follows waits for it.
	while (!writer_running.load(std::memory_order_acquire))
		(void)sched_yield();
	return {};
}
