// How the tests' and the benchmark's own programs give up.
#pragma once

namespace support
{

// Reports `what` with the error's description and ends the process at once,
// with status 2 so that it is never taken for the server's own status 1. Safe
// in a child between fork and exec: it flushes and destroys nothing.
[[noreturn]] void fail(const char *what);

} // namespace support
