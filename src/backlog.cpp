// The backlog's ring, both its sides, and the writing thread that empties it.
#include "backlog.hpp"

#include "output.hpp"
#include "report.hpp"
#include "stop.hpp"
#include "wake.hpp"

#include <pthread.h>
#include <sys/mman.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

namespace
{

// Memory is given back in units of this, a multiple of every page size Linux uses.
constexpr std::uint64_t release_unit = std::uint64_t{64} << 10;
// Payload bytes held while standard output does not take them: 16 MiB, and
// one unit that stays free.
constexpr std::uint64_t backlog_size = (std::uint64_t{16} << 20) + release_unit;
// The front of the backlog stays in memory once drained; the rest is given back.
constexpr std::uint64_t backlog_kept = std::uint64_t{256} << 10;
// Most backlog bytes per write, so room is freed as the reader goes.
constexpr std::uint64_t write_max = std::uint64_t{256} << 10;
// Bytes waiting that are worth waking the writer for while more are coming.
constexpr std::uint64_t wake_bytes = std::uint64_t{64} << 10;

// Gives back the memory of [from, to), whole units, beyond the kept front.
void release(const Backlog &backlog, std::uint64_t from, std::uint64_t to)
{
	while (from < to) {
		const std::uint64_t at = from % backlog_size;
		const std::uint64_t end = std::min(at + (to - from), backlog_size);
		const std::uint64_t begin = std::max(at, backlog_kept);
		if (begin < end && madvise(backlog.bytes + begin, end - begin, MADV_DONTNEED) < 0)
			fail(failure::writing);
		from += end - at;
	}
}

// Writes what waits from `tail` on, at most write_max bytes in two pieces
// where they wrap round, and gives back the memory of whole units written.
// Returns the new tail.
std::uint64_t write_some(const Backlog &backlog, std::uint64_t tail, std::uint64_t head,
                         std::uint64_t &released)
{
	const std::uint64_t end = std::min(head, tail + write_max);
	const std::uint64_t at = tail % backlog_size;
	const std::uint64_t first = std::min(end - tail, backlog_size - at);
	std::array<iovec, 2> pieces{
	    {{backlog.bytes + at, first}, {backlog.bytes, end - tail - first}}};
	tail += write_blocking(pieces.data(), pieces[1].iov_len > 0 ? 2 : 1);

	const std::uint64_t written_units = tail / release_unit * release_unit;
	if (written_units > released) {
		release(backlog, released, written_units);
		released = written_units;
	}
	return tail;
}

void *writer_thread(void *state)
{
	const Writer &writer = *static_cast<const Writer *>(state);
	Backlog &backlog = writer.backlog;
	std::uint64_t tail = 0;
	std::uint64_t released = 0; // memory below this is given back or kept
	for (;;) {
		// Looked at before head: once the receiving thread has stopped,
		// the head read after it is the last.
		const StopPhase stop = stop_phase();
		const std::uint64_t head = backlog.head.load();
		// Read after head, so it is at least as new; it may be newer.
		const std::uint64_t restarted_at =
		    backlog.restarted_at.load(std::memory_order_relaxed);
		if (restarted_at > tail && restarted_at <= head)
			tail = released = restarted_at;

		const bool idle = head == tail;
		if (!idle) {
			tail = write_some(backlog, tail, head, released);
			backlog.tail.store(tail);
		} else if (stop == StopPhase::received) {
			tell_at_stop(writer.notices);
			end_by_stop_signal();
		}
		// After each write, and before each sleep, which it may shorten.
		int limit_ms = tell_if_due(writer.notices);
		if (!idle) {
			if (backlog.receiver_sleeps.load())
				wake(backlog.receiver_wakeup, failure::writing);
			continue;
		}

		// Idle: sleep until there is more to write, or a reading is due, or
		// a stop needs the receiving thread interrupted again.
		if (stop == StopPhase::receiving)
			limit_ms = interrupt_receiver(limit_ms);
		backlog.writer_sleeps.store(true);
		if (backlog.head.load() == tail &&
		    sleep_on(backlog.writer_wakeup, limit_ms, failure::writing, writer.out_pipe))
			reader_gone();
		backlog.writer_sleeps.store(false);
	}
}

// Room left for the receiving thread, which owns `head` and `restarted_at`.
std::uint64_t room(const Backlog &backlog)
{
	const std::uint64_t head = backlog.head.load(std::memory_order_relaxed);
	const std::uint64_t tail =
	    std::max(backlog.tail.load(), backlog.restarted_at.load(std::memory_order_relaxed));
	return backlog_size - release_unit - (head - tail);
}

} // namespace

Backlog make_backlog()
{
	// Reserved once; a page is taken from the system only when first filled.
	void *bytes = mmap(nullptr, backlog_size, PROT_READ | PROT_WRITE,
	                   MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
	if (bytes == MAP_FAILED)
		fail(failure::taking_memory);
	return {.bytes = static_cast<char *>(bytes),
	        .writer_wakeup = make_wakeup(failure::starting_thread),
	        .receiver_wakeup = make_wakeup(failure::starting_thread)};
}

void start_writer(const Writer &writer)
{
	pthread_t thread{};
	if (const int error =
	        pthread_create(&thread, nullptr, writer_thread, const_cast<Writer *>(&writer));
	    error != 0) {
		errno = error;
		fail(failure::starting_thread);
	}
}

bool has_room(const Backlog &backlog, std::uint64_t size)
{
	return room(backlog) >= size;
}

void wait_for_room(Backlog &backlog, std::uint64_t size, int timeout_ms)
{
	// A wake-up may be owed: the writer must be at work to free room.
	wake_writer(backlog);
	backlog.receiver_sleeps.store(true);
	if (room(backlog) < size)
		sleep_on(backlog.receiver_wakeup, timeout_ms, failure::receiving);
	backlog.receiver_sleeps.store(false);
}

void wake_writer(Backlog &backlog)
{
	if (backlog.writer_sleeps.load())
		wake(backlog.writer_wakeup, failure::receiving);
}

void append(Backlog &backlog, iovec *iov, std::size_t count, std::size_t taken, bool more_coming)
{
	advance(iov, count, taken);
	std::uint64_t head = backlog.head.load(std::memory_order_relaxed);
	const std::uint64_t tail = backlog.tail.load();
	if (tail == head) {
		head = (head + backlog_size - 1) / backlog_size * backlog_size;
		backlog.restarted_at.store(head, std::memory_order_relaxed);
	}

	for (std::size_t i = 0; i < count; ++i) {
		const char *from = static_cast<const char *>(iov[i].iov_base);
		std::uint64_t left = iov[i].iov_len;
		while (left > 0) {
			const std::uint64_t at = head % backlog_size;
			const std::uint64_t piece = std::min(left, backlog_size - at);
			std::memcpy(backlog.bytes + at, from, piece);
			from += piece;
			head += piece;
			left -= piece;
		}
	}
	backlog.head.store(head);
	// `tail` is as old as the start of this call: what waits is at most this.
	const std::uint64_t waiting =
	    head - std::max(tail, backlog.restarted_at.load(std::memory_order_relaxed));
	if (!more_coming || waiting >= wake_bytes)
		wake_writer(backlog);
}
