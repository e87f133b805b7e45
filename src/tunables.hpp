// Every tunable of the server, a line each with its reason; one that follows
// from another is computed from it. The ground floor: it includes no other part.
#pragma once

#include <cstddef>
#include <cstdint>

// The UDP port listened on, on every IPv4 interface.
constexpr std::uint16_t port = 50001;
// The receive queue asked for: it covers the receiving thread's own delays, a
// busy machine's among them; the kernel charges only for what is queued.
constexpr int queue_bytes = 8 << 20;
// Most payload bytes kept from one datagram; the kernel drops the rest.
constexpr std::size_t datagram_max = 1024;
// Datagrams taken from the socket per receive call.
constexpr std::size_t batch_size = 64;
// Less than the kernel charges a queued datagram beyond its payload.
constexpr std::uint64_t least_overhead = 256;

// The backlog's memory is given back in units of this, a multiple of every
// page size Linux uses.
constexpr std::uint64_t release_unit = std::uint64_t{64} << 10;
// Bytes of memory the backlog's ring takes: 16 MiB it holds, and one unit
// that stays free so the writer can give back what it drained.
constexpr std::size_t backlog_size = (std::size_t{16} << 20) + release_unit;
static_assert(backlog_size % release_unit == 0);
// Most bytes that wait in the ring at once.
constexpr std::uint64_t backlog_capacity = backlog_size - release_unit;
// The front of the ring stays in memory once drained; the rest is given back.
constexpr std::uint64_t backlog_kept = 4 * release_unit;
// Most bytes drained per write, so room is freed as the output takes it.
constexpr std::uint64_t write_max = 4 * release_unit;
// Bytes waiting in the backlog worth waking the writer for while more come.
constexpr std::uint64_t wake_bytes = release_unit;

// Most bytes of a failure's report line: its text, ": ", the system's
// description and a line break are far fewer.
constexpr std::size_t report_max = 256;

// The writing thread's stack: far more than it uses, far less than a huge page.
constexpr std::size_t writer_stack = std::size_t{256} << 10;
// Milliseconds between two looks at whether the status text is out, at start.
constexpr int announce_poll_ms = 5;
// Milliseconds between two tries of a standard output that has no room left.
constexpr int full_retry_ms = 1000;
// Most milliseconds the server waits for the journal to read what an earlier
// writer wrote to its stream: a server at its stop, or the one before it.
constexpr int read_wait_ms = 3000;
// Milliseconds between two looks at what the journal has not read yet.
constexpr int read_poll_ms = 10;
// Milliseconds between two interrupts of the receiving thread at a stop.
constexpr int interrupt_ms = 10;
// Milliseconds between two readings of the kernel's drop count.
constexpr int reading_interval_ms = 1000;
// Most milliseconds a message to the service manager waits for room in its
// queue: a busy manager takes it late, a stuck one never.
constexpr int manager_wait_ms = 2000;
// Milliseconds between two tries of a message the manager had no room for.
constexpr int manager_retry_ms = 10;
