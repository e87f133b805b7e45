// The server's one way of giving up: a report of what failed, on standard
// error, and exit status 1.
#pragma once

#include "texts.hpp"

// Reports `what`, one of the failure texts, with the error's description on
// standard error and exits with status 1. Only the first thread to fail
// reports.
[[noreturn]] void fail(const char *what);

// Set once at start, before the threads run: what a failure does before it
// ends the process, in the failing thread. Nothing that can fail.
void on_failure(void (*last_step)());

// Waits, signals aside, until another thread ends the process.
[[noreturn]] void wait_for_the_end();
