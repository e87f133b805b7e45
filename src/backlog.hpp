// The backlog: the bytes received and not yet written.
//
// A single-producer, single-consumer ring of bytes: the receiving thread
// produces, the writing thread consumes. Positions count bytes received
// since start; a byte lives at its position modulo the ring's size.
// The receiving thread owns `head` and `restarted_at` and fills up to one
// unit short of the writer's `tail` a lap behind: that unit stays free, so
// the writing thread can give back the units it has written without racing
// the receiving thread's next lap.
// The writing thread owns `tail` and writes [max(tail, restarted_at), head).
//
// The bytes are handed over by the positions: the receiving thread copies
// bytes in and then stores `head`; the writing thread loads `head` and then
// reads the bytes below it. Back the other way, the writer is done with
// bytes before it stores `tail`, and the receiver loads `tail` before it
// copies over them. Those are release and acquire pairs.
//
// Sleeping and waking is a store-then-load handshake: each side publishes
// its position and then reads the other's sleeping flag; the sleeper sets
// its flag and then reads the position once more. So either the sleeper
// sees the new position or the publisher sees the flag and wakes it. This
// needs a store followed by a load of another variable to stay in order,
// which only sequentially consistent operations promise (on arm64 as on
// x86-64): that is why the positions and flags are stored and loaded with
// the default ordering.
#pragma once

#include "notices.hpp"

#include <sys/uio.h>

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>

struct Backlog {
	char *const bytes;
	std::atomic<std::uint64_t> head{0};
	// Where the receiving thread began again at the front after the backlog
	// emptied, so that a backlog that comes and goes stays in the pages kept.
	std::atomic<std::uint64_t> restarted_at{0};
	std::atomic<std::uint64_t> tail{0};
	std::atomic<bool> writer_sleeps{false};
	std::atomic<bool> receiver_sleeps{false};
	const int writer_wakeup;
	const int receiver_wakeup;
};

// The backlog, empty: the ring reserved and its two wake-ups made.
Backlog make_backlog();

// How the receiving thread hands a batch on.
struct Handing {
	bool more_coming; // the socket is ahead: the next batch comes at once
	bool wake;        // the writer must be woken now: a reading is due, or no more comes
};

// Receiving thread: hands the batch on, in order. While nothing waits in
// the backlog and no more is coming, straight to standard output, as far
// as it takes it without waiting (`nowait_works` says whether it can tell);
// the rest into the backlog. While the backlog has no room, receiving
// stops and the kernel drops: meanwhile the receiver waits for the writer
// and tells `notices`. Wakes the writer as `how` asks, or once enough waits.
void hand_on(Backlog &backlog, Notices &notices, iovec *iov, std::size_t count, Handing how,
             bool &nowait_works);

// The writing thread's own side: where it has written to, and below which
// the memory is given back or kept.
struct Reader {
	std::uint64_t tail = 0;
	std::uint64_t released = 0;
};

// What waits for the writing thread.
struct Waiting {
	std::size_t pieces; // in the vector; 0 when nothing waits
	std::uint64_t held; // all the bytes held, beyond one write's worth too
};

// Writing thread: what waits to be written, at most one write's worth, in
// one piece or two where it wraps round.
Waiting waiting(Backlog &backlog, Reader &reader, std::array<iovec, 2> &pieces);

// Writing thread: `size` bytes of what waited are written; their room goes
// back to the receiving thread, and the memory of whole units to the system.
void written(Backlog &backlog, Reader &reader, std::size_t size);

// Writing thread: sleeps `timeout_ms` unless a stop wakes it; the receiving
// thread does not.
void rest_writer(Backlog &backlog, int timeout_ms);

// Writing thread, with nothing to write: sleeps until more waits, or
// `timeout_ms` passes (-1: no limit). `watched`, unless -1, is a descriptor
// whose error ends the sleep too: true when it did.
bool sleep_until_more(Backlog &backlog, const Reader &reader, int timeout_ms, int watched);
