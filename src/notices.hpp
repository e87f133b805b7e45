// The notices of what the server lost, told on standard error as they grow:
// the kernel's count of datagrams it dropped for the socket, and the count
// of datagrams cut to the most the server keeps of one.
//
// Either thread may read the count and tell it, one at a time: the writing
// thread when idle or between writes, the receiving thread while it waits
// for room in the backlog (the writer may be stuck then), unless standard
// error is standard output's stream: there a notice goes between writes
// only, and the receiving thread's writes straight out hold the claim
// that a notice is written under. Reading costs a
// system call, so the receiving thread only marks a reading due, and
// readings are made once an interval at most.
//
// Under a service manager the count told is kept in the manager's store, so
// that the servers after this one on the same socket tell only what is new.
// The writing thread also tells, once each, that standard output is full,
// and that it takes writes again.
#pragma once

#include "handover.hpp"
#include "socket.hpp"
#include "texts.hpp"

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>

// Made by `make_notices`, with the socket whose drops it tells.
struct Notices {
	const int sock;
	const int kept;              // the count told, kept for the next server; -1: none
	const std::uint32_t sock_id; // which socket the kept count is of
	// Standard error is standard output's stream: a notice waits for a line's end.
	const bool shares_output;
	std::atomic<bool> counter_works{true}; // false once the kernel says it keeps no count
	// 1 when a reading is due: a word, whose exchange is lock-free everywhere (one
	// byte's needs libatomic on riscv64 with GCC 12, and the server only the C library).
	std::atomic<int> reading_due{0};
	std::atomic<std::int64_t> next_reading_ms{0}; // no reading before this time
	std::atomic<std::uint32_t> cuts{0};           // counted by the receiving thread
	std::atomic_flag claimed = ATOMIC_FLAG_INIT;  // held by the thread reading or telling
	// The rest only by the thread holding `claimed`.
	std::uint32_t drops_read = 0; // the count as last read
	std::uint32_t drops_told = 0; // the count as last put in a notice
	std::uint32_t cuts_read = 0;
	std::uint32_t cuts_told = 0;
	// What waits for standard error: what is left of the last line, and a
	// line for each count and one of the output's, each at most `line_max`.
	std::array<char, 4 * notice::line_max> line{};
	std::size_t line_size = 0;
	std::size_t unwritten = 0;       // bytes of the line not yet on standard error
	bool last_call = false;          // at the stop: nothing waits for a line's end any more
	std::int64_t full_since_ms = -1; // since when standard output is full; -1: it is not
};

// The notices of `sock`; `kept`, handed over by the service manager or -1,
// holds what earlier servers on it told. Where standard error is the same
// stream as standard output (`shares_output`), a notice waits until what was
// written ends a line, so that it is never glued into a payload's line; at
// the stop it is written all the same.
Notices make_notices(const Socket &sock, int kept, bool shares_output);

// The receiving thread took a batch of `received` datagrams, `cut` of them
// cut: counts the cuts. True when the batch made a reading due, which the
// writing thread makes: it must be woken for it.
bool count_batch(Notices &notices, std::size_t received, std::uint32_t cut);

// The receiving thread is not receiving, waiting for room: the kernel
// drops meanwhile, so read and tell now, as far as the interval allows.
// On a stream shared with standard output, only the writing thread tells.
Failure while_stalled(Notices &notices);

// Receiving thread, before a write straight to standard output: where
// standard error is the same stream, takes the claim, so that no notice is
// written into the middle of that write; false when the writing thread is
// telling one, and the write is left to it. Always true otherwise.
bool hold_shared_stream(Notices &notices);
// After that write: lets the claim go.
void let_go_of_shared_stream(Notices &notices);

// Milliseconds until the next reading may be made.
int ms_until_reading(const Notices &notices);

// Writing thread: reads and tells, when a reading is due. `limit_ms` says
// how long the writer may sleep before the next one (-1: none is due).
Failure tell_if_due(Notices &notices, int &limit_ms);

// Writing thread, at the stop, with the receiving thread stopped: reads
// and tells now, whatever the interval.
Failure tell_at_stop(Notices &notices);

// Writing thread: standard output has no room left, for the reason `error`.
void tell_output_full(Notices &notices, int error);

// Writing thread: standard output takes writes again, after the wait that
// tell_output_full began.
void tell_output_back(Notices &notices);

// Writing thread, at a stop while standard output is full: `bytes` held
// will never be written.
void tell_unwritten(Notices &notices, std::uint64_t bytes);

// At start, before the threads run: what became of bytes the server before
// held, `text` and their count.
void tell_bytes(Notices &notices, const notice::Text &text, std::uint64_t bytes);

// At start, before the threads run: what of the hand-over was refused, and
// whether the service manager keeps what this server gave it.
void tell_handover(Notices &notices, const Handover &handed);
