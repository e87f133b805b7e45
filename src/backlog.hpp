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
	char *bytes = nullptr;
	std::atomic<std::uint64_t> head{0};
	// Where the receiving thread began again at the front after the backlog
	// emptied, so that a backlog that comes and goes stays in the pages kept.
	std::atomic<std::uint64_t> restarted_at{0};
	std::atomic<std::uint64_t> tail{0};
	std::atomic<bool> writer_sleeps{false};
	std::atomic<bool> receiver_sleeps{false};
	int wake_writer = -1;
	int wake_receiver = -1;
	int out_pipe = -1; // standard output when it is a pipe, else -1
	Notices *notices = nullptr;
};

// Reserves the ring and the wake-ups; the notices are told from the writer.
void map_backlog(Backlog &backlog, Notices &notices);

// Starts the writing thread, which runs for the life of the process.
void start_writer(Backlog &backlog);

// True when every byte received has been written.
inline bool backlog_empty(const Backlog &backlog)
{
	return backlog.tail.load() == backlog.head.load(std::memory_order_relaxed);
}

// Copies the batch, less its first `taken` bytes, into the backlog, waiting
// for room when it is full. Receiving thread only.
void append(Backlog &backlog, iovec *iov, std::size_t count, std::size_t taken);

// Wakes the writing thread if it sleeps. Receiving thread only.
void wake_writer(Backlog &backlog);
