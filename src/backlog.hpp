// The backlog: a ring of the bytes received and not yet written. It knows
// bytes and positions only; who fills it, who drains it and when either
// sleeps are the threads' own business.
//
// One producer, one consumer. Positions count bytes appended since start;
// a byte lives at its position modulo the ring's size. The producer owns
// `head` and `restarted_at` and fills up to one unit short of the
// consumer's `tail` a lap behind: that unit stays free, so the consumer can
// give back the units it has drained without racing the producer's next
// lap. The consumer owns `tail` and drains [max(tail, restarted_at), head).
//
// The bytes are handed over by the positions: the producer copies bytes in
// and then stores `head`; the consumer loads `head` and then reads the bytes
// below it. Back the other way, the consumer is done with bytes before it
// stores `tail`, and the producer loads `tail` before it copies over them.
// Those are release and acquire pairs. The stores of `head`, `tail` and
// `writing_to`, and each thread's loads of the other's, are sequentially
// consistent all the same: the threads' sleeping handshake (wakeups.hpp)
// needs a store followed by a load of another variable to stay in order. A
// thread loads its own positions relaxed; `restarted_at` is stored relaxed
// before the `head` that publishes it, and loaded relaxed after that head.
#pragma once

#include "tunables.hpp"

#include <sys/uio.h>

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>

// The positions, beside the bytes in the same memory, so that a server handed
// the memory of one that was killed finds what it had not written.
struct Positions {
	std::atomic<std::uint64_t> head{0};
	// Where the producer began again at the front after the ring emptied, so
	// that a backlog that comes and goes stays in the pages kept.
	std::atomic<std::uint64_t> restarted_at{0};
	std::atomic<std::uint64_t> tail{0};
	// The end of what the consumer is writing; 0 between writes. Set before
	// the write and cleared after `tail` moved: a kill between the two leaves
	// at most [tail, writing_to) written twice.
	std::atomic<std::uint64_t> writing_to{0};
};

struct Backlog {
	char *const bytes; // `backlog_size` of them
	Positions &positions;
	// Memory that another process keeps too: what is drained is cut out of
	// it, not only out of this process's view.
	const bool shared;
};

// Producer: the bytes it may append now.
std::uint64_t backlog_room(const Backlog &backlog);

// Producer: true when every byte appended has been drained.
bool backlog_empty(const Backlog &backlog);

// Producer: copies the vector in behind what waits; `backlog_room` must
// allow it. Returns the bytes that wait now, at most.
std::uint64_t backlog_append(Backlog &backlog, const iovec *iov, std::size_t count);

// The consumer's own side: where it has drained to, and below which the
// memory is given back or kept.
struct Drain {
	std::uint64_t tail = 0;
	std::uint64_t released = 0;
};

// Consumer: its side as the positions leave it, at start.
Drain backlog_drain(const Backlog &backlog);

// A write begun: its pieces, and what waits for the consumer.
struct Begun {
	std::size_t pieces; // in the vector; 0 when nothing waits
	std::uint64_t held; // all the bytes held, beyond one write's worth too
};

// Consumer: begins a write of what waits, at most one write's worth, in one
// piece or two where it wraps round, and notes it in `writing_to`.
Begun backlog_begin_write(Backlog &backlog, Drain &drain, std::array<iovec, 2> &pieces);

// Consumer: ends the write, `size` bytes of it made; their room goes back
// to the producer, and the memory of whole units to the system. False, with
// errno, when the memory could not be given back.
bool backlog_end_write(Backlog &backlog, Drain &drain, std::size_t size);

// Consumer: true when nothing waits beyond what it has drained.
bool backlog_caught_up(const Backlog &backlog, const Drain &drain);
