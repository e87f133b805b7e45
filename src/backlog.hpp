// The backlog: the bytes received and not yet written, and the thread that
// writes them.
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
// Sleeping and waking is a store-then-load handshake: each side publishes
// its position and then reads the other's sleeping flag; the sleeper sets
// its flag and then reads the position once more. So either the sleeper
// sees the new position or the publisher sees the flag and wakes it. This
// needs a store followed by a load of another variable to stay in order,
// which only sequentially consistent operations promise: that is why the
// positions and flags are stored and loaded with the default ordering.
#pragma once

#include "notices.hpp"

#include <sys/uio.h>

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

// What the writing thread works with, for the life of the process.
struct Writer {
	Backlog &backlog;
	Notices &notices;
	const int out_pipe; // watched for its reader going away; -1: not a pipe
};

// Starts the writing thread, which writes the backlog out and tells the
// notices as it goes.
void start_writer(const Writer &writer);

// True when every byte received has been written.
inline bool backlog_empty(const Backlog &backlog)
{
	return backlog.tail.load() == backlog.head.load(std::memory_order_relaxed);
}

// Receiving thread: whether `size` more bytes fit now.
bool has_room(const Backlog &backlog, std::uint64_t size);

// Receiving thread: wakes the writer, then sleeps until it has freed room
// for `size` more bytes, or `timeout_ms` passes.
void wait_for_room(Backlog &backlog, std::uint64_t size, int timeout_ms);

// Receiving thread: copies the batch, less its first `taken` bytes, into the
// backlog, which has room for it, and wakes the writer; with `more_coming`,
// only once enough waits to be worth a wake-up.
void append(Backlog &backlog, iovec *iov, std::size_t count, std::size_t taken, bool more_coming);

// Receiving thread: wakes the writing thread if it sleeps.
void wake_writer(Backlog &backlog);
