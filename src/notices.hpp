// The notices of what the server lost, told on standard error as they grow:
// the kernel's count of datagrams it dropped for the socket, and the count
// of datagrams cut to the most the server keeps of one.
//
// Either thread may read the count and tell it, one at a time: the writing
// thread when idle or between writes, the receiving thread while it waits
// for room in the backlog (the writer may be stuck then). Reading costs a
// system call, so the receiving thread only marks a reading due, and
// readings are made once an interval at most.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>

// Made with the socket whose drops it tells: `Notices notices{.sock = sock}`.
struct Notices {
	const int sock;
	std::atomic<bool> counter_works{true}; // false once the kernel says it keeps no count
	std::atomic<bool> reading_due{false};
	std::atomic<std::int64_t> next_reading_ms{0}; // no reading before this time
	std::atomic<std::uint32_t> cuts{0};           // counted by the receiving thread
	std::atomic_flag claimed = ATOMIC_FLAG_INIT;  // held by the thread reading or telling
	// The rest only by the thread holding `claimed`.
	std::uint32_t drops_read = 0; // the count as last read
	std::uint32_t drops_told = 0; // the count as last put in a notice
	std::uint32_t cuts_read = 0;
	std::uint32_t cuts_told = 0;
	std::array<char, 80> line{}; // one line for each count, at most
	std::size_t line_size = 0;
	std::size_t unwritten = 0; // bytes of the line not yet on standard error
};

// The receiving thread took a batch of `received` datagrams, `cut` of them
// cut: counts the cuts. True when the batch made a reading due, which the
// writing thread makes: it must be woken for it.
bool makes_reading_due(Notices &notices, std::size_t received, std::uint32_t cut);

// The receiving thread is not receiving, waiting for room: the kernel
// drops meanwhile, so read and tell now, as far as the interval allows.
void while_stalled(Notices &notices);

// Milliseconds until the next reading may be made.
int ms_until_reading(const Notices &notices);

// Writing thread: reads and tells, when a reading is due. Returns how long
// the writer may sleep before the next one (-1: none is due).
int tell_if_due(Notices &notices);

// Writing thread, at the stop, with the receiving thread stopped: reads
// and tells now, whatever the interval.
void tell_at_stop(Notices &notices);
