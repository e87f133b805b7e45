// The writing thread: it writes the backlog out, as fast as standard output
// takes it, and ends the process once a stop has been written out, or on
// any failure of its own.
#pragma once

#include "backlog.hpp"
#include "notices.hpp"
#include "output.hpp"
#include "wakeups.hpp"

// What the writing thread works with, for the life of the process.
struct Writer {
	Backlog &backlog;
	Wakeups &wakeups;
	Notices &notices;
	const Output out;
	// An earlier server's stream that must be read before this server
	// writes (output.hpp); -1: none, and the status text is main's to write.
	const int earlier;
};

// Starts the writing thread with the stop signals blocked, so that a reader
// that does not read cannot keep one from being seen: the receiving thread
// is to take them (take_stop_signals). Returns once the thread runs the
// server's own code, its start-up in the C library over.
Failure start_writer(const Writer &writer);
