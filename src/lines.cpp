// Standard error's one writer, and the lines waiting for it.
#include "lines.hpp"

#include "tunables.hpp"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>

namespace lines
{
namespace
{

bool shared = false;
// False while the last byte written to standard output was not a line
// break: a line on the same stream would be glued into that line.
std::atomic<bool> output_line_done{true};
std::atomic_flag claimed = ATOMIC_FLAG_INIT;
// The rest only by the thread holding the claim.
std::array<char, waiting_max * notice::line_max> queue{};
std::size_t queued = 0; // bytes in the queue, the written ones among them
std::size_t unwritten = 0;
std::uint64_t added = 0; // bytes ever added, of which all but `unwritten` are done
bool last = false;

// Moves what is left unwritten to the front, so that new lines go after it.
void compact()
{
	std::memmove(queue.data(), queue.data() + queued - unwritten, unwritten);
	queued = unwritten;
}

void tell(std::span<const char> line)
{
	claim();
	add(line);
	write_out();
	let_go();
}

} // namespace

void share_output(bool with_output)
{
	shared = with_output;
}

bool shares_output()
{
	return shared;
}

bool take_shared_stream()
{
	return !shared || !claimed.test_and_set(std::memory_order_acquire);
}

void let_go_of_shared_stream()
{
	if (shared)
		claimed.clear(std::memory_order_release);
}

void claim()
{
	while (claimed.test_and_set(std::memory_order_acquire)) {
	}
}

bool try_claim()
{
	return !claimed.test_and_set(std::memory_order_acquire);
}

void let_go()
{
	claimed.clear(std::memory_order_release);
}

void add(std::span<const char> line)
{
	compact();
	// Never, as long as no more than `waiting_max` lines wait (lines.hpp).
	if (queued + line.size() > queue.size())
		return;
	std::copy(line.begin(), line.end(), queue.data() + queued);
	queued += line.size();
	unwritten += line.size();
	added += line.size();
}

void write_out()
{
	if (shared && !last && !output_line_done.load(std::memory_order_relaxed))
		return;
	// Standard error may be the same stalled pipe as standard output: no
	// thread waits for it, but at the stop, the time a reader is given.
	const int wait_ms = last ? read_wait_ms : 0;
	while (unwritten > 0) {
		pollfd err{STDERR_FILENO, POLLOUT, 0};
		if (poll(&err, 1, wait_ms) != 1)
			return;
		if ((err.revents & POLLOUT) == 0) {
			// Closed, or nobody reads it: what waits will never be shown.
			if ((err.revents & (POLLERR | POLLHUP | POLLNVAL)) != 0)
				unwritten = 0;
			return;
		}
		const ssize_t written =
		    write(STDERR_FILENO, queue.data() + queued - unwritten, unwritten);
		if (written < 0) {
			if (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK)
				unwritten = 0;
			return;
		}
		unwritten -= static_cast<std::size_t>(written);
	}
}

bool waiting()
{
	return unwritten > 0;
}

std::uint64_t end_mark()
{
	return added;
}

bool written_to(std::uint64_t mark)
{
	return added - unwritten >= mark;
}

void last_call()
{
	last = true;
}

void write_waiting()
{
	claim();
	write_out();
	let_go();
}

void note_output_end(bool line_done)
{
	output_line_done.store(line_done, std::memory_order_relaxed);
}

void tell_count(const notice::Text &text, std::uint64_t count)
{
	std::array<char, notice::line_max> line{};
	tell(std::span{line}.first(notice::line(line, text, count)));
}

void tell_error(const notice::Text &text, int error)
{
	std::array<char, notice::line_max> line{};
	tell(std::span{line}.first(notice::error_line(line, text, error)));
}

void tell_name(const notice::Text &text, std::string_view name)
{
	std::array<char, notice::line_max> line{};
	tell(std::span{line}.first(notice::name_line(line, text, name)));
}

} // namespace lines
