// A kept memory as a server may be handed it, its front the input (cut to
// kept::ring_offset bytes, or filled up with zeros). It is checked; where the
// verdict takes it, it is used as a server uses a taken memory, by the
// server's own functions: settled, the batch's payloads found, the ring
// drained, a batch appended and drained again. Anything a sound server would
// not do aborts, so that libFuzzer reports the input.
#include "tests/fuzz/fuzz_kept.hpp"

#include "src/backlog.hpp"
#include "src/batch.hpp"
#include "src/kept.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <span>
#include <vector>

namespace
{

constexpr std::uint64_t batch_bytes = std::uint64_t{datagram_max} * batch_size;
constexpr std::size_t header_size = sizeof(kept::Header);

void expect(bool holds, const char *what)
{
	if (holds)
		return;
	(void)std::fprintf(stderr, "fuzz_kept: %s\n", what);
	std::abort();
}

// The ring's bytes as this process fills them: never 0, so that memory given
// back before it is drained shows, and repeating every 251 bytes, which no
// page size divides, so that a piece taken from the wrong place shows.
constexpr std::size_t period = 251;

// Made once: one whole memory, mapped as the server maps one, its ring filled.
struct Memory {
	char *whole = nullptr; // kept::memory_size, then a page that faults
	char *ring = nullptr;
	std::size_t page = 0;
	// The ring's bytes from offset 0, a write's worth and a period: those of
	// a piece at offset `o` are these from `o % period` on.
	std::vector<char> pattern;
	// The ring's pages still in memory: those given back are filled again.
	std::vector<unsigned char> resident;
	// The check's own copy of the front, of its exact size, so that a read
	// beyond it shows; and one of the header alone, the rest zeros.
	std::vector<char> front;
	std::vector<char> header_front;
	// One batch's worth to append, unlike the ring's bytes.
	std::vector<char> batch_in;
};

void fill(Memory &memory, std::uint64_t offset, std::uint64_t size)
{
	while (size > 0) {
		const std::uint64_t piece = std::min(size, write_max);
		std::memcpy(memory.ring + offset, memory.pattern.data() + offset % period, piece);
		offset += piece;
		size -= piece;
	}
}

// Fills the ring's bytes of positions [from, from + size) again.
void fill_positions(Memory &memory, std::uint64_t from, std::uint64_t size)
{
	while (size > 0) {
		const std::uint64_t offset = from % backlog_size;
		const std::uint64_t piece = std::min(size, backlog_size - offset);
		fill(memory, offset, piece);
		from += piece;
		size -= piece;
	}
}

Memory &memory()
{
	static Memory made = [] {
		Memory memory;
		memory.page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
		void *at = mmap(nullptr, kept::memory_size + memory.page, PROT_READ | PROT_WRITE,
		                MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
		expect(at != MAP_FAILED, "cannot map a memory");
		memory.whole = static_cast<char *>(at);
		expect(mprotect(memory.whole + kept::memory_size, memory.page, PROT_NONE) == 0,
		       "cannot guard the memory's end");
		// As the server maps it: huge pages would go back whole or not at all.
		(void)madvise(memory.whole, kept::memory_size, MADV_NOHUGEPAGE);
		memory.ring = memory.whole + kept::ring_offset;
		memory.pattern.resize(write_max + period);
		for (std::size_t i = 0; i < memory.pattern.size(); ++i)
			memory.pattern[i] = static_cast<char>(1 + i % period);
		memory.resident.resize(backlog_size / memory.page);
		memory.front.resize(kept::ring_offset);
		memory.header_front.resize(kept::ring_offset);
		memory.batch_in.resize(batch_bytes);
		for (std::size_t i = 0; i < memory.batch_in.size(); ++i)
			memory.batch_in[i] = static_cast<char>(i * 7 + i / datagram_max);
		fill(memory, 0, backlog_size);
		return memory;
	}();
	return made;
}

// The ring as the next run needs it: the batch appended and the pages given
// back filled again, nothing else.
void restore(Memory &memory, std::uint64_t appended_at)
{
	fill_positions(memory, appended_at, batch_bytes);
	expect(mincore(memory.ring, backlog_size, memory.resident.data()) == 0,
	       "cannot tell the ring's pages in memory");
	const std::size_t pages = memory.resident.size();
	for (std::size_t first = 0; first < pages;) {
		std::size_t end = first;
		while (end < pages && (memory.resident[end] & 1U) == 0)
			++end;
		if (end > first)
			fill(memory, first * memory.page, (end - first) * memory.page);
		first = end + 1;
	}
}

// The payloads of the batch still to hand on, as the receiving thread finds
// them at start, each inside its own datagram's buffer; their bytes.
std::uint64_t landed_payloads(Batch &batch, std::uint64_t head)
{
	// As receive_until_stopped: the vectors point into this process's memory.
	for (std::size_t i = 0; i < batch_size; ++i) {
		batch.buffer_iov[i] = {batch.buffers[i].data(), datagram_max};
		msghdr &header = batch.messages[i].msg_hdr;
		header = {};
		header.msg_iov = &batch.buffer_iov[i];
		header.msg_iovlen = 1;
	}
	const InFlight &in_flight = batch.in_flight;
	if (!in_flight.pending.load() || in_flight.ring_head.load() != head)
		return 0;
	std::uint32_t cut = 0;
	const std::size_t count = batch_payloads(batch, batch_size, in_flight.taken.load(), cut);
	expect(count <= batch_size, "more payloads than datagrams");
	const auto buffers = reinterpret_cast<std::uintptr_t>(batch.buffers.front().data());
	std::uint64_t bytes = 0;
	std::size_t next = 0; // the first buffer the next payload may be in
	for (std::size_t i = 0; i < count; ++i) {
		const iovec &payload = batch.payloads[i];
		const auto from = reinterpret_cast<std::uintptr_t>(payload.iov_base);
		expect(from >= buffers, "a payload before the batch's buffers");
		const std::size_t datagram = (from - buffers) / datagram_max;
		expect(datagram < batch_size, "a payload beyond the batch's buffers");
		expect(datagram >= next, "two payloads in one buffer, or out of order");
		const std::uintptr_t end = buffers + (datagram + 1) * datagram_max;
		expect(payload.iov_len > 0 && payload.iov_len <= end - from,
		       "a payload empty, or beyond its buffer");
		next = datagram + 1;
		bytes += payload.iov_len;
	}
	return bytes;
}

// Drains what waits as the writing thread does, each write made whole: `size`
// bytes from position `from`, the bytes of `went_in` in order, or where that
// is nullptr the ring's own as they were filled.
void drain_all(Memory &memory, Backlog &backlog, Drain &drain, std::uint64_t from,
               std::uint64_t size, const char *went_in)
{
	const auto ring = reinterpret_cast<std::uintptr_t>(memory.ring);
	std::uint64_t drained = 0;
	// A write's worth each but the last, and one that finds nothing.
	const std::uint64_t rounds_max = size / write_max + 2;
	for (std::uint64_t round = 0;; ++round) {
		expect(round < rounds_max, "the ring drains without end");
		std::array<iovec, 2> pieces{};
		const Begun waiting = backlog_begin_write(backlog, drain, pieces);
		if (waiting.pieces == 0)
			break;
		expect(waiting.pieces <= pieces.size(), "more pieces than the vector holds");
		expect(waiting.held == size - drained, "a write counts what waits wrong");
		std::uint64_t written = 0;
		for (std::size_t i = 0; i < waiting.pieces; ++i) {
			const auto *bytes = static_cast<const char *>(pieces[i].iov_base);
			const std::size_t length = pieces[i].iov_len;
			const auto at = reinterpret_cast<std::uintptr_t>(bytes);
			expect(length > 0 && at >= ring && at < ring + backlog_size &&
			           length <= ring + backlog_size - at,
			       "a piece outside the ring's bytes");
			expect(length <= size - drained - written, "a piece beyond what waits");
			const std::uint64_t offset = (from + drained + written) % backlog_size;
			expect(bytes == memory.ring + offset, "a piece not where its position is");
			const char *expected = went_in != nullptr
			                           ? went_in + drained + written
			                           : memory.pattern.data() + offset % period;
			expect(std::memcmp(bytes, expected, length) == 0,
			       "a piece holds other bytes than went in");
			written += length;
		}
		expect(written <= write_max, "a write of more than a write's worth");
		expect(backlog_end_write(backlog, drain, written), "drained memory not given back");
		drained += written;
	}
	expect(drained == size, "the bytes drained are not what the ring held");
}

// Does with a taken memory what the server does, (a) to (c) in order.
void use_taken(Memory &memory, const kept::Verdict &verdict)
{
	std::memcpy(memory.whole, memory.front.data(), kept::ring_offset);
	auto &header = *std::launder(reinterpret_cast<kept::Header *>(memory.whole));
	auto &batch = *std::launder(reinterpret_cast<Batch *>(memory.whole + kept::batch_offset));
	kept::settle(header, batch);
	Backlog backlog{.bytes = memory.ring, .positions = header.positions, .shared = false};
	const Positions &at = header.positions;
	const std::uint64_t head = at.head.load();
	const std::uint64_t from = std::max(at.tail.load(), at.restarted_at.load());
	expect(from <= head, "settled, the ring's tail is past its head");
	const std::uint64_t in_ring = head - from;

	// (a) The batch's payloads not handed on, and the ring, are what it held.
	const std::uint64_t landed = landed_payloads(batch, head);
	expect(landed + in_ring == verdict.held, "the bytes held are not what the verdict says");

	// (b) The ring drained as the writing thread drains it from the start.
	Drain drain = backlog_drain(backlog);
	drain_all(memory, backlog, drain, from, in_ring, nullptr);

	// (c) Then a batch's worth in, as the receiving thread appends one, and out.
	expect(backlog_room(backlog) >= batch_bytes, "no room for a batch in the ring drained");
	std::array<iovec, batch_size> datagrams{};
	for (std::size_t i = 0; i < batch_size; ++i)
		datagrams[i] = {memory.batch_in.data() + i * datagram_max, datagram_max};
	const std::uint64_t head_before = at.head.load();
	const std::uint64_t waiting = backlog_append(backlog, datagrams.data(), datagrams.size());
	const std::uint64_t head_after = at.head.load();
	expect(head_after >= head_before + batch_bytes, "the head moved back, or too little");
	expect(waiting == batch_bytes, "what waits after the append is not the batch");
	const std::uint64_t appended_at = head_after - batch_bytes;
	drain_all(memory, backlog, drain, appended_at, batch_bytes, memory.batch_in.data());
	expect(backlog_empty(backlog) && backlog_caught_up(backlog, drain),
	       "the ring drained still holds bytes");
	restore(memory, appended_at);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
	Memory &memory = ::memory();
	const std::span<const char> input(reinterpret_cast<const char *>(data), size);
	const std::size_t kept_bytes = std::min(size, kept::ring_offset);
	if (kept_bytes > 0)
		std::memcpy(memory.front.data(), input.data(), kept_bytes);
	std::fill(memory.front.begin() + static_cast<std::ptrdiff_t>(kept_bytes),
	          memory.front.end(), 0);
	const kept::Verdict verdict = kept::check(memory.front, seeded_sock_id);

	if (size < kept::ring_offset) {
		const kept::Verdict part = kept::check(input, seeded_sock_id);
		expect(!part.take, "a front cut short is taken");
		// The header alone counts what it holds, as a whole front would
		// whose batch holds nothing.
		if (size >= header_size) {
			std::memcpy(memory.header_front.data(), input.data(), header_size);
			const kept::Verdict whole =
			    kept::check(memory.header_front, seeded_sock_id);
			expect(part.sound == whole.sound && part.held == whole.held &&
			           part.again == whole.again,
			       "the header alone counts otherwise than the front");
		}
	}

	expect(verdict.sound || (!verdict.take && verdict.held == 0 && verdict.again == 0),
	       "a memory that does not check out is taken, or counted");
	// (d) What a memory may hold: a full ring and a batch, and again at most
	// a write's worth and a batch.
	if (verdict.sound) {
		expect(verdict.again <= write_max + batch_bytes,
		       "more may show twice than one write");
		expect(verdict.held <= backlog_capacity + batch_bytes,
		       "more held than a memory holds");
	}
	if (verdict.take)
		use_taken(memory, verdict);
	return 0;
}
