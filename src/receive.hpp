// The receiving thread's loop.
#pragma once

#include "backlog.hpp"

// Takes datagrams from `sock` for ever and hands their payloads on: straight
// to standard output while nothing waits in the backlog, else behind it.
[[noreturn]] void receive_forever(int sock, Backlog &backlog);
