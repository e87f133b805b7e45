// The backlog's ring: bytes in at the head, out at the tail, memory given
// back behind it.
#include "backlog.hpp"

#include <sys/mman.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace
{

// Gives back the memory of [from, to), whole units, beyond the kept front.
bool release(const Backlog &backlog, std::uint64_t from, std::uint64_t to)
{
	while (from < to) {
		const std::uint64_t at = from % backlog_size;
		const std::uint64_t end = std::min<std::uint64_t>(at + (to - from), backlog_size);
		const std::uint64_t begin = std::max(at, backlog_kept);
		// Pages kept by another process too go only when cut out of the memory.
		const int advice = backlog.shared ? MADV_REMOVE : MADV_DONTNEED;
		if (begin < end && madvise(backlog.bytes + begin, end - begin, advice) < 0)
			return false;
		from += end - at;
	}
	return true;
}

} // namespace

std::uint64_t backlog_room(const Backlog &backlog)
{
	const std::uint64_t head = backlog.positions.head.load(std::memory_order_relaxed);
	const std::uint64_t tail =
	    std::max(backlog.positions.tail.load(),
	             backlog.positions.restarted_at.load(std::memory_order_relaxed));
	return backlog_capacity - (head - tail);
}

bool backlog_empty(const Backlog &backlog)
{
	return backlog.positions.tail.load() ==
	       backlog.positions.head.load(std::memory_order_relaxed);
}

std::uint64_t backlog_append(Backlog &backlog, const iovec *iov, std::size_t count)
{
	std::uint64_t head = backlog.positions.head.load(std::memory_order_relaxed);
	const std::uint64_t tail = backlog.positions.tail.load();
	if (tail == head) {
		head = (head + backlog_size - 1) / backlog_size * backlog_size;
		backlog.positions.restarted_at.store(head, std::memory_order_relaxed);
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
	backlog.positions.head.store(head);
	// `tail` is as old as the start of this call: what waits is at most this.
	return head -
	       std::max(tail, backlog.positions.restarted_at.load(std::memory_order_relaxed));
}

Drain backlog_drain(const Backlog &backlog)
{
	// Below the tail's unit everything was given back already, or is the kept front.
	const std::uint64_t tail = backlog.positions.tail.load();
	return {.tail = tail, .released = tail / release_unit * release_unit};
}

Begun backlog_begin_write(Backlog &backlog, Drain &drain, std::array<iovec, 2> &pieces)
{
	const std::uint64_t head = backlog.positions.head.load();
	// Read after head, so it is at least as new; it may be newer.
	const std::uint64_t restarted_at =
	    backlog.positions.restarted_at.load(std::memory_order_relaxed);
	if (restarted_at > drain.tail && restarted_at <= head)
		drain.tail = drain.released = restarted_at;
	if (head == drain.tail)
		return {0, 0};

	const std::uint64_t end = std::min(head, drain.tail + write_max);
	const std::uint64_t at = drain.tail % backlog_size;
	// Both within one write's worth, so within any size_t.
	const auto first = static_cast<std::size_t>(std::min(end - drain.tail, backlog_size - at));
	const auto second = static_cast<std::size_t>(end - drain.tail - first);
	pieces[0] = {backlog.bytes + at, first};
	pieces[1] = {backlog.bytes, second};
	backlog.positions.writing_to.store(end);
	return {second > 0 ? 2U : 1U, head - drain.tail};
}

bool backlog_end_write(Backlog &backlog, Drain &drain, std::size_t size)
{
	drain.tail += size;
	const std::uint64_t drained_units = drain.tail / release_unit * release_unit;
	if (drained_units > drain.released) {
		if (!release(backlog, drain.released, drained_units))
			return false;
		drain.released = drained_units;
	}
	backlog.positions.tail.store(drain.tail);
	backlog.positions.writing_to.store(0);
	return true;
}

bool backlog_caught_up(const Backlog &backlog, const Drain &drain)
{
	return backlog.positions.head.load() == drain.tail;
}
