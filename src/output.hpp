// Writing to standard output: waiting for it, not waiting for it, a whole
// text, and what kind of file it is.
#pragma once

#include "handover.hpp"
#include "texts.hpp"
#include "tunables.hpp"

#include <sys/uio.h>

#include <cstddef>
#include <string_view>

// What standard output is, as far as the writing thread must know.
struct Output {
	int pipe;    // the descriptor when a pipe, whose reader may go away; else -1
	bool stream; // a stream socket, as the journal's: its reader can say what it has read
};

// Looks at standard output once, at start, before anything is written to
// it: where it is a file, a full file system is a wait; any other output
// that says it is full fails the server.
Failure output_kind(Output &out);

// How a write to standard output went.
struct Wrote {
	std::size_t size = 0; // bytes it took
	// Not 0: the file system has no room left (ENOSPC, EDQUOT), a wait for
	// the caller to make; the error.
	int full = 0;
	// The output cannot take a write that does not wait, ever.
	bool nowait_refused = false;
	Failure failed{};
};

// One write of what the vector points at, waiting until standard output
// takes something, or says it is full.
Wrote write_blocking(const iovec *iov, std::size_t count);

// One write that standard output takes only if it can without waiting;
// size 0 when it would have to wait.
Wrote write_nowait(const iovec *iov, std::size_t count);

// A text written whole, waiting as long as it takes, a full output included;
// a stop signal while the output is full ends the wait (`stopped`), since
// nothing received waits behind the text.
struct Whole {
	bool stopped = false;
	Failure failed{};
};
Whole write_all(std::string_view text);

// Moves the vector past its first `done` bytes.
void advance(iovec *&iov, std::size_t &count, std::size_t done);

// Waits, at most `limit_ms`, until the reader of the stream socket `stream`
// has read all that was written to it, so that what the next server writes
// cannot pass it.
void wait_until_read(int stream, int limit_ms);

// Under the service manager: where an earlier server left its stream to the
// journal in the store, waits until the journal has read it, so that this
// server's lines come after that one's, and lets the store close it.
void follow_the_output_before(const Handover &handed);
