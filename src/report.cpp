// Failure reports: one per run, then exit status 1.
#include "report.hpp"

#include "tunables.hpp"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <charconv>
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
	// The text without translation, as the C locale gives it: a table, no call.
	if (const char *description = strerrordesc_np(error); description != nullptr) {
		add(description);
	} else {
		add("Unknown error ");
		std::array<char, 12> digits{};
		add({digits.data(),
		     static_cast<std::size_t>(
		         std::to_chars(digits.begin(), digits.end(), error).ptr - digits.data())});
	}
	line[at++] = '\n';
	return at;
}

void (*before_exit)() = nullptr;

} // namespace

void on_failure(void (*last_step)())
{
	before_exit = last_step;
}

void wait_for_the_end()
{
	for (;;)
		(void)poll(nullptr, 0, -1);
}

void fail(const char *what)
{
	const int error = errno;
	// One report per run: a thread that fails second waits for the first to exit.
	static std::atomic_flag failing = ATOMIC_FLAG_INIT;
	if (failing.test_and_set())
		wait_for_the_end();
	if (before_exit != nullptr)
		before_exit();
	std::array<char, report_max> line{};
	const std::size_t size = report_line(line, what, error);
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
