// The backlog's ring, both its sides and their wake-ups.
#include "backlog.hpp"

#include "output.hpp"
#include "report.hpp"
#include "wake.hpp"

#include <sys/mman.h>

#include <algorithm>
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

// Room left for the receiving thread, which owns `head` and `restarted_at`.
std::uint64_t room(const Backlog &backlog)
{
	const std::uint64_t head = backlog.head.load(std::memory_order_relaxed);
	const std::uint64_t tail =
	    std::max(backlog.tail.load(), backlog.restarted_at.load(std::memory_order_relaxed));
	return backlog_size - release_unit - (head - tail);
}

// Receiving thread: wakes the writer, then sleeps until it has freed room
// for `size` more bytes, or `timeout_ms` passes.
void wait_for_room(Backlog &backlog, std::uint64_t size, int timeout_ms)
{
	// A wake-up may be owed: the writer must be at work to free room.
	wake_writer(backlog);
	backlog.receiver_sleeps.store(true);
	if (room(backlog) < size)
		sleep_on(backlog.receiver_wakeup, timeout_ms, failure::receiving);
	backlog.receiver_sleeps.store(false);
}

// Receiving thread: copies the batch into the backlog, which has room for it.
void append(Backlog &backlog, const iovec *iov, std::size_t count, bool more_coming)
{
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

} // namespace

Backlog make_backlog()
{
	// Reserved once; a page is taken from the system only when first filled.
	void *bytes = mmap(nullptr, backlog_size, PROT_READ | PROT_WRITE,
	                   MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
	if (bytes == MAP_FAILED)
		fail(failure::taking_memory);
	// Huge pages would make a few bytes held cost 2 MiB, and stay after
	// release: where the kernel uses them unasked, they are refused here.
	// A kernel without them says EINVAL, which leaves nothing to refuse.
	if (madvise(bytes, backlog_size, MADV_NOHUGEPAGE) < 0 && errno != EINVAL)
		fail(failure::taking_memory);
	return {.bytes = static_cast<char *>(bytes),
	        .writer_wakeup = make_wakeup(failure::starting_thread),
	        .receiver_wakeup = make_wakeup(failure::starting_thread)};
}

void put_in(Backlog &backlog, Notices &notices, iovec *iov, std::size_t count, std::size_t taken,
            bool more_coming)
{
	advance(iov, count, taken);
	std::uint64_t size = 0;
	for (std::size_t i = 0; i < count; ++i)
		size += iov[i].iov_len;
	// The kernel drops while the receiver waits here, so its count is read
	// and told meanwhile.
	while (room(backlog) < size) {
		wait_for_room(backlog, size, ms_until_reading(notices));
		while_stalled(notices);
	}
	append(backlog, iov, count, more_coming);
}

void wake_writer(Backlog &backlog)
{
	if (backlog.writer_sleeps.load())
		wake(backlog.writer_wakeup, failure::receiving);
}

std::size_t waiting(Backlog &backlog, Reader &reader, std::array<iovec, 2> &pieces)
{
	const std::uint64_t head = backlog.head.load();
	// Read after head, so it is at least as new; it may be newer.
	const std::uint64_t restarted_at = backlog.restarted_at.load(std::memory_order_relaxed);
	if (restarted_at > reader.tail && restarted_at <= head)
		reader.tail = reader.released = restarted_at;
	if (head == reader.tail)
		return 0;

	const std::uint64_t end = std::min(head, reader.tail + write_max);
	const std::uint64_t at = reader.tail % backlog_size;
	const std::uint64_t first = std::min(end - reader.tail, backlog_size - at);
	pieces[0] = {backlog.bytes + at, first};
	pieces[1] = {backlog.bytes, end - reader.tail - first};
	return pieces[1].iov_len > 0 ? 2 : 1;
}

void written(Backlog &backlog, Reader &reader, std::size_t size)
{
	reader.tail += size;
	const std::uint64_t written_units = reader.tail / release_unit * release_unit;
	if (written_units > reader.released) {
		release(backlog, reader.released, written_units);
		reader.released = written_units;
	}
	backlog.tail.store(reader.tail);
	if (backlog.receiver_sleeps.load())
		wake(backlog.receiver_wakeup, failure::writing);
}

std::uint64_t held(const Backlog &backlog, const Reader &reader)
{
	return backlog.head.load() - reader.tail;
}

bool sleep_until_more(Backlog &backlog, const Reader &reader, int timeout_ms, int watched)
{
	backlog.writer_sleeps.store(true);
	const bool watched_failed =
	    backlog.head.load() == reader.tail &&
	    sleep_on(backlog.writer_wakeup, timeout_ms, failure::writing, watched);
	backlog.writer_sleeps.store(false);
	return watched_failed;
}
