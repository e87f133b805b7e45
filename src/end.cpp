// The end: at most one report, and the exit.
#include "end.hpp"

#include "held.hpp"
#include "output.hpp"
#include "stop.hpp"
#include "tunables.hpp"

#include <poll.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <span>
#include <string_view>

namespace
{

// The report as one line: the text, ": ", the error's description and a line
// break, cut to the buffer. Built here, in the failing thread's own memory,
// and written with one plain write: the C library's own reporting may take
// memory or locks that the filter or the other thread does not allow.
std::size_t report_line(std::span<char> line, std::string_view what, int error)
{
	std::size_t at = 0;
	const auto add = [&](std::string_view piece) {
		const std::size_t take = std::min(piece.size(), line.size() - 1 - at);
		std::memcpy(line.data() + at, piece.data(), take);
		at += take;
	};
	add(what);
	add(": ");
	ErrorRoom room{};
	add(error_text(error, room));
	line[at++] = '\n';
	return at;
}

// The report, written with plain writes as far as standard error takes it,
// then exit status 1; a memory taken over that the failure may be due to is
// marked first (held.hpp).
[[noreturn]] void exit_failed(Failure fault)
{
	mark_failed_memory();
	std::array<char, report_max> line{};
	const std::size_t size = report_line(line, fault.what, fault.error);
	for (std::size_t done = 0; done < size;) {
		const ssize_t written = write(STDERR_FILENO, line.data() + done, size - done);
		if (written > 0)
			done += static_cast<std::size_t>(written);
		else if (written == 0 || errno != EINTR)
			break; // nowhere left to say it; the status still does
	}
	// Straight to the system: nothing is buffered in the C library, and
	// exit's handlers would run while the other thread still works.
	_exit(1);
}

// By the signal that stopped the server, now.
[[noreturn]] void exit_by_stop_signal()
{
	const int sig = stop_signal_taken();
	sigset_t set;
	sigemptyset(&set);
	sigaddset(&set, sig);
	// The handler gave the signal its default action back: this ends the process.
	(void)pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
	signal_this_thread(sig);
	// cppcheck-suppress unreachableCode ; reached only if something held the signal
	std::_Exit(128 + sig);
}

} // namespace

void end_server(Way way, Failure fault)
{
	// One end per run: a thread that comes second waits for the first's.
	static std::atomic_flag ending = ATOMIC_FLAG_INIT;
	if (ending.test_and_set())
		wait_for_the_end();
	switch (way) {
	case Way::failed:
		if (fault.error == EIO && stop_requested() &&
		    std::string_view{fault.what} == failure::writing)
			exit_by_stop_signal();
		exit_failed(fault);
	case Way::stopped:
		if (const int error = receive_failure(); error != 0)
			exit_failed({failure::receiving, error});
		// Its stream ends with this process, the last line with it; after
		// any other end the next server follows the stream in the store.
		release_output();
		exit_by_stop_signal();
	case Way::reader_gone:
		signal_this_thread(SIGPIPE); // returns only when SIGPIPE is ignored or blocked
		exit_failed({failure::writing, EPIPE});
	}
	exit_failed(fault);
}

void wait_for_the_end()
{
	for (;;)
		(void)poll(nullptr, 0, -1);
}
