// The notices of what the server lost, told on standard error as they grow:
// the kernel's count of datagrams it dropped for the socket, and the count
// of datagrams cut to the most the server keeps of one; and the writing
// thread's notices of standard output, full and taking writes again.
//
// Either thread may make a reading and tell it, holding the claim of
// standard error (lines.hpp): the writing thread when idle or between
// writes, the receiving thread while it waits for room in the backlog (the
// writer may be stuck then), unless standard error is standard output's
// stream: there only the writing thread tells, between its writes. A
// reading costs a system call, so the receiving thread only marks one due,
// and readings are made once an interval at most. A reading tells only once
// nothing waits for standard error, and a spell of full output only once
// the spell before it is written: so the lines that wait at once are few
// (lines.hpp).
//
// Under a service manager the count told is kept in the manager's store
// (handover.hpp), so that the servers after this one on the same socket
// tell only what is new.
#pragma once

#include "handover.hpp"
#include "socket.hpp"
#include "texts.hpp"
#include "tunables.hpp"

#include <atomic>
#include <cstddef>
#include <cstdint>

// Made by `make_notices`, with the socket whose drops it tells.
struct Notices {
	const int sock;
	const int kept;                        // the count told, kept for the next server; -1: none
	const std::uint32_t sock_id;           // which socket the kept count is of
	std::atomic<bool> counter_works{true}; // false once the kernel says it keeps no count
	// 1 when a reading is due: a word, whose exchange is lock-free everywhere (one
	// byte's needs libatomic on riscv64 with GCC 12, and the server only the C library).
	std::atomic<int> reading_due{0};
	std::atomic<std::int64_t> next_reading_ms{0}; // no reading before this time
	std::atomic<std::uint32_t> cuts{0};           // counted by the receiving thread
	// The rest only by the thread holding standard error's claim.
	std::uint32_t drops_read = 0; // the count as last read
	std::uint32_t drops_told = 0; // the count as last put in a notice
	std::uint32_t cuts_read = 0;
	std::uint32_t cuts_told = 0;
	std::int64_t full_since_ms = -1; // since when the told spell of full output lasts; -1: none
	std::uint64_t spell_end = 0;     // where the last told spell's lines end on standard error
};

// The notices of `sock`; `kept`, handed over by the service manager or -1,
// holds what earlier servers on it told. Made after the start's own notices,
// before the threads run: where one of those still waits for standard error,
// the first reading is due at once, and writes it.
Notices make_notices(const Socket &sock, int kept);

// The receiving thread took a batch of `received` datagrams, `cut` of them
// cut: counts the cuts. True when the batch made a reading due, which the
// writing thread makes: it must be woken for it.
bool count_batch(Notices &notices, std::size_t received, std::uint32_t cut);

// The receiving thread is not receiving, waiting for room: the kernel
// drops meanwhile, so read and tell now, as far as the interval allows.
// On a stream shared with standard output, only the writing thread tells.
Failure while_stalled(Notices &notices);

// Milliseconds until the next reading may be made.
int ms_until_reading(const Notices &notices);

// Writing thread: makes the reading and tells it, when one is due.
// `limit_ms` says how long the writer may sleep before the next one (-1:
// none is due).
Failure reading_if_due(Notices &notices, int &limit_ms);

// Writing thread, at the stop, with the receiving thread stopped: makes the
// last reading now, whatever the interval, and tells it.
Failure last_reading(Notices &notices);

// Writing thread: standard output has no room left, for the reason `error`.
void tell_output_full(Notices &notices, int error);

// Writing thread: standard output takes writes again, after the wait that
// tell_output_full began.
void tell_output_back(Notices &notices);

// Writing thread, at a stop while standard output is full: `bytes` held
// will never be written.
void tell_unwritten(std::uint64_t bytes);

// At start, before the threads run: what of the hand-over was refused, and
// whether the service manager keeps what this server gave it.
void tell_handover(const Handover &handed);
