// Failure reports: one per run, then exit status 1.
#include "report.hpp"

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cwchar>

void prepare_reports()
{
	// perror on a stream of no orientation yet writes through a duplicate
	// of its descriptor (dup, fcntl, close); byte orientation keeps it to
	// one write, which the filter allows.
	(void)std::fwide(stderr, -1);
}

void fail(const char *what)
{
	// One report per run: a thread that fails second waits for the first to exit.
	static std::atomic_flag failing = ATOMIC_FLAG_INIT;
	if (failing.test_and_set()) {
		for (;;)
			pause();
	}
	std::perror(what);
	// Only the thread that set `failing` gets here: exit never runs twice.
	std::exit(1); // NOLINT(concurrency-mt-unsafe)
}
