#include "report.hpp"

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>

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
