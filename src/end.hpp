// The one room that ends the process. The loops that decide come here: main,
// the receiving loop and the writing loop. The parts below them return what
// went wrong (texts.hpp's Failure) and end nothing themselves.
//
// Besides these ways, a second stop signal ends the server at once, by the
// signal's default action: the first one's handler gave it back (stop.hpp).
#pragma once

#include "texts.hpp"

enum class Way {
	// A call failed: its one-line report on standard error, then exit
	// status 1. A terminal that hung up (EIO on a write) at a stop ends as
	// `stopped` instead: most likely that hang-up's own stop.
	failed,
	// A stop signal, once what was received is written out (or cannot be,
	// standard output full) and the counts are told: by that signal; where
	// the receiving thread stopped because a receive failed, with that
	// failure's report and status 1.
	stopped,
	// Nobody reads the pipe any more: by SIGPIPE, the way the next write
	// would end it; where SIGPIPE is ignored, the failed write's report.
	reader_gone,
};

// Ends the process the way `way` says, `fault` its report where it has
// one. Only the first thread to end it does; another waits for it.
[[noreturn]] void end_server(Way way, Failure fault = {});

// Ends the process with the failure's report, where there is one.
inline void must(Failure fault)
{
	if (fault)
		end_server(Way::failed, fault);
}

// Waits, signals aside, until another thread ends the process.
[[noreturn]] void wait_for_the_end();
