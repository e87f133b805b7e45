// The receiving thread's loop.
#pragma once

#include "held.hpp"
#include "notices.hpp"
#include "wakeups.hpp"

// Hands on first what the server before left in `held`. Then takes
// datagrams from `sock` into `held` and hands their payloads on, straight to
// standard output while nothing waits in the backlog, else behind it, until
// a stop signal comes; then takes what the socket holds, and waits for the
// writing thread to end the process. Wakes the writing thread through
// `wakeups`. Counts cuts and marks readings due in `notices`, and tells them
// itself while the backlog is full.
[[noreturn]] void receive_until_stopped(int sock, Held &held, Wakeups &wakeups, Notices &notices);
