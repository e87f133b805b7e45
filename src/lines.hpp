// The lines on standard error: its one writer, the lines waiting for it, and
// the claim that the thread writing them holds. Where standard error is the
// same stream as standard output, the claim is that stream's too: the
// receiving thread holds it for a write straight out, so that no line is
// written into the middle of that write, and a line waits until what was
// written to standard output ends a line. One standard error per process:
// its state is this part's own.
#pragma once

#include "handover.hpp"
#include "texts.hpp"

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace lines
{
// Most lines that wait at once, whole or in part. Before the threads run:
// what became of the kept memory, a descriptor of the wrong kind for each
// kept name, a manager that keeps nothing, and the banner's and the status
// text's full output and its end. After that, a reading is told only once
// nothing waits, and a spell of full output only once the spell before is
// written (notices.hpp): the start's lines, one spell's two and, at a stop,
// what it left unwritten; or the drops, the cuts, a spell and that.
constexpr std::size_t at_start = 1 + kept_names.size() + 1 + 2 + 2;
constexpr std::size_t waiting_max = at_start + 2 + 1;
static_assert(waiting_max >= 2 + 2 + 1);

// At start, once: standard error is standard output's stream.
void share_output(bool with_output);
bool shares_output();

// The receiving thread, before a write straight to standard output: on a
// shared stream, takes the claim; false while the writing thread holds it,
// and the write is left to that thread. Always true otherwise.
bool take_shared_stream();
// After that write.
void let_go_of_shared_stream();

// Waits for the claim, which the other thread holds only for moments.
void claim();
// Takes the claim unless the other thread holds it.
bool try_claim();
void let_go();

// Holding the claim: queues a notice's line behind those waiting.
void add(std::span<const char> line);
// Holding the claim: writes what waits as far as standard error takes it
// now; at the last call, waiting the time a stopping server gives a reader.
// A line that cannot be written is not a failure.
void write_out();
// Holding the claim: the lines still wait, whole or in part.
bool waiting();
// Holding the claim: where the lines added so far end, and whether standard
// error has taken (or will never take) all up to such a mark.
std::uint64_t end_mark();
bool written_to(std::uint64_t mark);
// At the stop: nothing waits for a line's end any more.
void last_call();

// Claims, writes what waits as far as standard error takes it now, and
// lets go.
void write_waiting();

// Standard output's writes: whether the last byte written ends a line.
void note_output_end(bool line_done);

// A notice told now, with its count, its error text or a name: claims,
// queues, writes what it can and lets go.
void tell_count(const notice::Text &text, std::uint64_t count);
void tell_error(const notice::Text &text, int error);
void tell_name(const notice::Text &text, std::string_view name);
} // namespace lines
