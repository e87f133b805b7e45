// Writing to standard output: waiting for it, not waiting for it, and a
// whole text.
#pragma once

#include <sys/uio.h>

#include <cstddef>
#include <string_view>

// One write of what the vector points at, waiting until standard output
// takes something; returns how much it took.
std::size_t write_blocking(const iovec *iov, std::size_t count);

// One write that standard output takes only if it can without waiting;
// returns how much it took, 0 when it would have to wait. A file that
// cannot say so turns `nowait_works` off for good.
std::size_t write_nowait(const iovec *iov, std::size_t count, bool &nowait_works);

// Writes all of `text`, waiting as long as it takes.
void write_all(std::string_view text);

// Moves the vector past its first `done` bytes.
void advance(iovec *&iov, std::size_t &count, std::size_t done);

// Standard output's descriptor when it is a pipe, whose reader may go away
// while nothing is written; -1 when it is anything else.
int output_pipe();

// Nobody reads the pipe any more: ends now, the way the next write would.
[[noreturn]] void reader_gone();
