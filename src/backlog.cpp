// The backlog's ring, both its sides, and how each sleeps until the other
// wakes it.
#include "backlog.hpp"

#include "output.hpp"
#include "report.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <unistd.h>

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

// A new wake-up, nobody waiting on it: an eventfd, whose count stays until
// read, so a wake-up sent just before the other thread sleeps is not lost.
int make_wakeup(const char *what)
{
	const int event = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
	if (event < 0)
		fail(what);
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

// Receiving thread: wakes the writing thread if it sleeps.
void wake_writer(Backlog &backlog)
{
	if (backlog.writer_sleeps.load())
		wake(backlog.writer_wakeup, failure::receiving);
}

// True when every byte received has been written.
bool backlog_empty(const Backlog &backlog)
{
	return backlog.tail.load() == backlog.head.load(std::memory_order_relaxed);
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
	const std::uint64_t unwritten =
	    head - std::max(tail, backlog.restarted_at.load(std::memory_order_relaxed));
	if (!more_coming || unwritten >= wake_bytes)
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

void hand_on(Backlog &backlog, Notices &notices, iovec *iov, std::size_t count, Handing how,
             bool &nowait_works)
{
	std::uint64_t size = 0;
	for (std::size_t i = 0; i < count; ++i)
		size += iov[i].iov_len;
	// A full batch: the socket is ahead, and the next receive comes at once.
	// The writing thread takes the write then, so that this thread goes
	// straight back to the socket. Otherwise straight out while nothing
	// waits in the backlog (order), else behind it.
	std::size_t taken = 0;
	if (size > 0 && !how.more_coming && nowait_works && backlog_empty(backlog))
		taken = write_nowait(iov, count, nowait_works);
	if (taken == size) {
		if (how.wake)
			wake_writer(backlog);
		return;
	}
	advance(iov, count, taken);
	size -= taken;
	// The kernel drops while the receiver waits here, so its count is read
	// and told meanwhile.
	while (room(backlog) < size) {
		wait_for_room(backlog, size, ms_until_reading(notices));
		while_stalled(notices);
	}
	append(backlog, iov, count, how.more_coming && !how.wake);
}

Waiting waiting(Backlog &backlog, Reader &reader, std::array<iovec, 2> &pieces)
{
	const std::uint64_t head = backlog.head.load();
	// Read after head, so it is at least as new; it may be newer.
	const std::uint64_t restarted_at = backlog.restarted_at.load(std::memory_order_relaxed);
	if (restarted_at > reader.tail && restarted_at <= head)
		reader.tail = reader.released = restarted_at;
	if (head == reader.tail)
		return {0, 0};

	const std::uint64_t end = std::min(head, reader.tail + write_max);
	const std::uint64_t at = reader.tail % backlog_size;
	const std::uint64_t first = std::min(end - reader.tail, backlog_size - at);
	// Each at most write_max, so a 32-bit size_t holds them.
	pieces[0] = {backlog.bytes + at, static_cast<std::size_t>(first)};
	pieces[1] = {backlog.bytes, static_cast<std::size_t>(end - reader.tail - first)};
	return {pieces[1].iov_len > 0 ? 2U : 1U, head - reader.tail};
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

void rest_writer(Backlog &backlog, int timeout_ms)
{
	(void)sleep_on(backlog.writer_wakeup, timeout_ms, failure::writing);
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
