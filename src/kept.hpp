// The memory a server keeps for the next one on its socket: how it is laid
// out, and the check that a handed-over one passes before any of it is used.
// The check is a plain function of the memory's bytes, so that it is tested
// and fuzzed on its own: what an earlier server left is input like any other.
#pragma once

#include "backlog.hpp"
#include "batch.hpp"

#include <cstddef>
#include <cstdint>
#include <span>

namespace kept
{

// Tells this layout from anything else handed over under its name.
constexpr std::uint64_t magic = 0x32646c65687a6365; // "eczheld2"
// The layout before memories were sealed, with the same header; never taken.
constexpr std::uint64_t unsealed_magic = 0x31646c65687a6365; // "eczheld1"

// At the front of the memory; the batch follows it, then the ring.
struct Header {
	std::uint64_t magic;
	std::uint64_t size;    // of the whole memory, as this build lays it out
	std::uint32_t sock_id; // the socket its bytes were received on
	// Not 0 once a server failed before writing any of what it took over
	// here: the memory may be why, so no server takes it again.
	std::uint32_t failed;
	Positions positions;
};

constexpr std::size_t round_up(std::size_t size, std::size_t to)
{
	return (size + to - 1) / to * to;
}

constexpr std::size_t batch_offset = round_up(sizeof(Header), alignof(Batch));
// The ring begins on a boundary of its release units, so that whole pages
// of every size Linux uses go back.
constexpr std::size_t ring_offset = round_up(batch_offset + sizeof(Batch), release_unit);
constexpr std::size_t memory_size = ring_offset + backlog_size;

// Most a position may be when it is handed over: so far below 2^64 that no
// position plus a size overflows in the life of a server. A memory gets
// there after 2^62 bytes, 146 years at 1 GB/s.
constexpr std::uint64_t position_max = std::uint64_t{1} << 62;

// What a handed-over memory is, as its bytes say.
struct Verdict {
	bool take;
	// Its layout and positions check out: `held` is what it holds.
	bool sound;
	// Bytes it holds for the writer, the batch's not handed on included;
	// 0 where that cannot be told.
	std::uint64_t held;
	// Of those, the bytes a killed server's last write was writing, which
	// may show twice: at most a write from the ring and a batch.
	std::uint64_t again;
};

// The memory's front, `ring_offset` bytes (the header and the batch; fewer
// refuse it, the header alone still counts what it holds), checked whole as
// a memory of socket `sock_id` to take over: every length at most a
// datagram's, every count at most the batch, every position inside the ring
// and in order, no sum that can overflow, no failure left in it. Reads
// nothing else, writes nothing.
Verdict check(std::span<const char> front, std::uint32_t sock_id);

// A memory taken, before the threads run: the marks of what the server
// before was doing put right for this one. Its write in flight is over (the
// verdict's `again` counts it), and a restart at the front that it began
// and did not make is none.
void settle(Header &header, Batch &batch);

} // namespace kept
