// What the kernel says about the server from outside: its socket's queue and
// drops, and a process's memory. Read from /proc, in this network namespace.
#pragma once

#include <sys/types.h>

#include <cstdint>

namespace support
{

// The UDP socket bound to the server's port.
struct SocketState {
	bool bound = false;
	std::uint64_t queued = 0; // bytes waiting in the receive queue
	std::uint64_t drops = 0;  // datagrams dropped since the socket was made
};

SocketState socket_state();

// A line of /proc/PID/status in KiB: "VmHWM:", the most resident memory
// `pid` has had, or "VmRSS:", what it has now; NaN when there is none. With
// `file` "smaps_rollup", "Rss:" is what it has now, counted page by page:
// exact where VmRSS lags (Linux 6.1 brings a thread's count up to date only
// every so many page faults).
double memory_kib(pid_t pid, const char *field, const char *file = "status");

} // namespace support
