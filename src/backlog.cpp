#include "backlog.hpp"

#include "output.hpp"
#include "report.hpp"
#include "stop.hpp"
#include "wake.hpp"

#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <sys/stat.h>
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
// Milliseconds between two interrupts of the receiving thread at a stop.
constexpr int stop_poll_ms = 10;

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

void *writer_thread(void *shared)
{
	Backlog &backlog = *static_cast<Backlog *>(shared);
	Notices &notices = *backlog.notices;
	std::uint64_t tail = 0;
	std::uint64_t released = 0; // memory below this is given back or kept
	for (;;) {
		// Looked at before head: once the receiving thread has stopped,
		// the head read after it is the last.
		const bool stopping = stop_requested();
		const bool last = stopping && receiver_has_stopped();
		const std::uint64_t head = backlog.head.load();
		// Read after head, so it is at least as new; it may be newer.
		const std::uint64_t restarted_at =
		    backlog.restarted_at.load(std::memory_order_relaxed);
		if (restarted_at > tail && restarted_at <= head)
			tail = released = restarted_at;
		if (head == tail) {
			if (last) {
				tell_at_stop(notices);
				end_by_stop_signal();
			}
			// Until the receiving thread says it has stopped, interrupt
			// its receive again each time the writer goes idle.
			if (stopping)
				interrupt_receiver();
			int limit = sleep_limit_ms(notices);
			if (stopping && (limit < 0 || limit > stop_poll_ms))
				limit = stop_poll_ms;
			// Idle: sleep until there is more to write, or a reading is due.
			backlog.writer_sleeps.store(true);
			if (backlog.head.load() == tail)
				sleep_on(backlog.wake_writer, backlog.out_pipe, limit,
				         failure::writing);
			backlog.writer_sleeps.store(false);
			tell_if_due(notices);
			continue;
		}

		// At most write_max bytes, in two pieces where they wrap round.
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
		backlog.tail.store(tail);
		if (backlog.receiver_sleeps.load())
			wake(backlog.wake_receiver, failure::writing);
		tell_if_due(notices);
	}
}

} // namespace

void map_backlog(Backlog &backlog, Notices &notices)
{
	backlog.notices = &notices;
	// Reserved once; a page is taken from the system only when first filled.
	void *bytes = mmap(nullptr, backlog_size, PROT_READ | PROT_WRITE,
	                   MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
	if (bytes == MAP_FAILED)
		fail(failure::taking_memory);
	backlog.bytes = static_cast<char *>(bytes);

	struct stat output {
	};
	if (fstat(STDOUT_FILENO, &output) < 0)
		fail(failure::writing);
	if (S_ISFIFO(output.st_mode))
		backlog.out_pipe = STDOUT_FILENO;
}

void start_writer(Backlog &backlog)
{
	backlog.wake_writer = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
	backlog.wake_receiver = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
	if (backlog.wake_writer < 0 || backlog.wake_receiver < 0)
		fail(failure::starting_thread);
	block_stop_signals();
	pthread_t writer{};
	if (const int error = pthread_create(&writer, nullptr, writer_thread, &backlog);
	    error != 0) {
		errno = error;
		fail(failure::starting_thread);
	}
}

void wake_writer(Backlog &backlog)
{
	if (backlog.writer_sleeps.load())
		wake(backlog.wake_writer, failure::receiving);
}

// When the backlog is full, receiving stops until the writer frees room:
// the kernel then drops what does not fit its queue, and the notice says so.
void append(Backlog &backlog, iovec *iov, std::size_t count, std::size_t taken)
{
	advance(iov, count, taken);
	std::uint64_t size = 0;
	for (std::size_t i = 0; i < count; ++i)
		size += iov[i].iov_len;

	std::uint64_t head = backlog.head.load(std::memory_order_relaxed);
	std::uint64_t restarted_at = backlog.restarted_at.load(std::memory_order_relaxed);
	const auto room = [&] {
		const std::uint64_t tail = std::max(backlog.tail.load(), restarted_at);
		return backlog_size - release_unit - (head - tail);
	};
	while (room() < size) {
		backlog.receiver_sleeps.store(true);
		if (room() < size)
			sleep_on(backlog.wake_receiver, -1, ms_until_reading(*backlog.notices),
			         failure::receiving);
		backlog.receiver_sleeps.store(false);
		while_stalled(*backlog.notices);
	}
	if (backlog.tail.load() == head) {
		head = (head + backlog_size - 1) / backlog_size * backlog_size;
		restarted_at = head;
		backlog.restarted_at.store(restarted_at, std::memory_order_relaxed);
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
	wake_writer(backlog);
}
