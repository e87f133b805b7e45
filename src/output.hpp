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

// Waits, at most `limit_ms` (-1: as long as it takes), until the reader of
// the stream socket `stream` has read all that was written to it, so that
// what is written next elsewhere cannot pass it.
void wait_until_read(int stream, int limit_ms);

// The stream an earlier server on the socket wrote to, handed over as
// `output`, while it goes where this server's standard output goes and its
// reader has not read all of it: this server writes nothing before that
// (`follow_earlier`), so that its lines come after that one's, a killed
// one's too. -1 where there is none: one read already, or going elsewhere,
// is closed and taken out of the store now. Under the service manager,
// with standard output a stream, this server's own is kept in the store
// once nothing comes before it.
int earlier_output(const Handover &handed, const Output &out);

// Writing thread, before it writes anything: waits, as long as it takes,
// until the reader has read all of `earlier`, then closes it and keeps this
// server's own stream in the store in its place.
void follow_earlier(int earlier);

// At a clean stop: takes this server's stream out of the store, so that it
// ends with the process and its reader records a last line that has no
// line break; unless the reader has not read all of it yet.
void release_output();

// Writes the status text; nothing else is written to standard output before
// it is out. `stopped` where a stop came while the output had no room.
Whole announce();
// The status text is out.
bool announced();
