// Writing to standard output, with every way a write can end, a full
// file system among them, and what comes before it: the status text, and
// what an earlier server wrote to the same reader.
#include "output.hpp"

#include "handover.hpp"
#include "lines.hpp"
#include "stop.hpp"

#include <linux/sockios.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>

namespace
{

// Blocks until standard output takes more: a parent may have left it
// non-blocking, and a full pipe is then a pause, not a failure.
Failure wait_writable()
{
	pollfd out{STDOUT_FILENO, POLLOUT, 0};
	while (poll(&out, 1, -1) < 0) {
		if (errno != EINTR)
			return call_failed(failure::writing);
	}
	return {};
}

// Set once at start: standard output is a file, on a file system where room
// can be made. Other outputs that say ENOSPC, such as /dev/full, never will.
bool room_may_come = false;

// Notes whether the last of `written` bytes of the vector ends a line.
void note_line(const iovec *iov, std::size_t count, std::size_t written)
{
	if (written == 0)
		return;
	for (std::size_t i = 0; i < count; ++i) {
		if (written <= iov[i].iov_len) {
			lines::note_output_end(
			    static_cast<const char *>(iov[i].iov_base)[written - 1] == '\n');
			return;
		}
		written -= iov[i].iov_len;
	}
}

// A file system with no room left, or none for this user: room may come.
bool no_room(int error)
{
	return room_may_come && (error == ENOSPC || error == EDQUOT);
}

// Until the writing thread writes (the banner, the status text): waits for
// room a try at a time, telling once that the output is full, with the
// notice the writing thread tells later. False when a stop signal came
// meanwhile.
bool wait_for_output_room(int error, std::int64_t &waited_ms)
{
	if (waited_ms == 0)
		lines::tell_error(notice::output_full, error);
	if (poll(nullptr, 0, full_retry_ms) < 0 && errno == EINTR && stop_requested())
		return false;
	waited_ms += full_retry_ms;
	return true;
}

// The bytes written to the stream socket `stream` that its reader has not
// read yet; 0 where the socket cannot say.
int unread(int stream)
{
	int bytes = 0;
	return ioctl(stream, SIOCOUTQ, &bytes) == 0 ? bytes : 0;
}

// The two stream sockets are connected to the same listening address, as
// every stream to the journal is: what one holds is read by the reader of
// the other. A peer with no address (a socket pair) cannot be told apart.
bool same_reader(int one, int other)
{
	sockaddr_storage one_peer{};
	sockaddr_storage other_peer{};
	socklen_t one_size = sizeof one_peer;
	socklen_t other_size = sizeof other_peer;
	return getpeername(one, reinterpret_cast<sockaddr *>(&one_peer), &one_size) == 0 &&
	       getpeername(other, reinterpret_cast<sockaddr *>(&other_peer), &other_size) == 0 &&
	       one_size == other_size && one_size > sizeof(sa_family_t) &&
	       one_size <= sizeof one_peer && std::memcmp(&one_peer, &other_peer, one_size) == 0;
}

// This server's own stream is kept in the store for the next server. Set
// before the writing thread starts, or by it before it writes.
bool own_kept = false;
// The status text is out: the writing thread, and a write straight out, may
// write from then on.
std::atomic<bool> status_out{false};

} // namespace

Wrote write_blocking(const iovec *iov, std::size_t count)
{
	for (;;) {
		const ssize_t written = writev(STDOUT_FILENO, iov, static_cast<int>(count));
		if (written >= 0) {
			note_line(iov, count, static_cast<std::size_t>(written));
			return {.size = static_cast<std::size_t>(written)};
		}
		if (errno == EAGAIN || errno == EWOULDBLOCK) {
			if (const Failure fault = wait_writable())
				return {.failed = fault};
		} else if (no_room(errno)) {
			return {.full = errno};
		} else if (errno != EINTR) {
			return {.failed = call_failed(failure::writing)};
		}
	}
}

Wrote write_nowait(const iovec *iov, std::size_t count)
{
	for (;;) {
		const ssize_t written =
		    pwritev2(STDOUT_FILENO, iov, static_cast<int>(count), -1, RWF_NOWAIT);
		if (written >= 0) {
			note_line(iov, count, static_cast<std::size_t>(written));
			return {.size = static_cast<std::size_t>(written)};
		}
		// A full output is left to the writing thread, which waits for room.
		if (errno == EAGAIN || errno == EWOULDBLOCK || no_room(errno))
			return {};
		if (errno == EOPNOTSUPP || errno == EINVAL || errno == ENOSYS)
			return {.nowait_refused = true};
		if (errno != EINTR)
			return {.failed = call_failed(failure::writing)};
	}
}

void advance(iovec *&iov, std::size_t &count, std::size_t done)
{
	while (count > 0 && done >= iov->iov_len) {
		done -= iov->iov_len;
		++iov;
		--count;
	}
	if (count > 0) {
		iov->iov_base = static_cast<char *>(iov->iov_base) + done;
		iov->iov_len -= done;
	}
}

Whole write_all(std::string_view text)
{
	// writev only reads through iov_base; the cast drops a const it never uses.
	iovec iov{const_cast<char *>(text.data()), text.size()};
	iovec *rest = &iov;
	std::size_t count = 1;
	std::int64_t waited_ms = 0;
	while (count > 0) {
		const Wrote wrote = write_blocking(rest, count);
		if (wrote.failed)
			return {.failed = wrote.failed};
		if (wrote.full != 0) {
			if (!wait_for_output_room(wrote.full, waited_ms))
				return {.stopped = true};
			continue;
		}
		if (waited_ms > 0) {
			lines::tell_count(notice::output_back,
			                  static_cast<std::uint64_t>(waited_ms / 1000));
			waited_ms = 0;
		}
		advance(rest, count, wrote.size);
	}
	return {};
}

Failure output_kind(Output &out)
{
	struct stat output {
	};
	if (fstat(STDOUT_FILENO, &output) < 0)
		return call_failed(failure::writing);
	room_may_come = S_ISREG(output.st_mode);
	struct stat errors {
	};
	const bool shared = fstat(STDERR_FILENO, &errors) == 0 && errors.st_dev == output.st_dev &&
	                    errors.st_ino == output.st_ino;
	lines::share_output(shared);
	out = {.pipe = S_ISFIFO(output.st_mode) ? STDOUT_FILENO : -1,
	       .stream = S_ISSOCK(output.st_mode)};
	return {};
}

void wait_until_read(int stream, int limit_ms)
{
	for (int waited = 0; limit_ms < 0 || waited < limit_ms; waited += read_poll_ms) {
		// A socket that cannot say is not waited for.
		if (unread(stream) == 0)
			return;
		(void)poll(nullptr, 0, read_poll_ms);
	}
}

int earlier_output(const Handover &handed, const Output &out)
{
	const int earlier = handed.of(Kept::output);
	// Kept only where a next server can follow it: under the manager, a stream.
	const bool keeps = out.stream && handed.sock >= 0;
	if (keeps && earlier >= 0 && same_reader(earlier, STDOUT_FILENO) && unread(earlier) > 0) {
		// The start's notices, where they share the stream, wait for the
		// banner's last line.
		lines::note_output_end(false);
		return earlier;
	}
	if (earlier >= 0) {
		close(earlier);
		forget_with_manager(Kept::output);
	}
	own_kept = keeps && keep_with_manager(STDOUT_FILENO, Kept::output);
	return -1;
}

void follow_earlier(int earlier)
{
	wait_until_read(earlier, -1);
	close(earlier);
	// Under the one name: the earlier stream first out, then this one in.
	forget_with_manager(Kept::output);
	own_kept = keep_with_manager(STDOUT_FILENO, Kept::output);
}

void release_output()
{
	// One the journal has not read all of yet stays, and the next server
	// follows it as after a kill; the last line's record waits for that one.
	if (own_kept && unread(STDOUT_FILENO) == 0)
		forget_with_manager(Kept::output);
}

Whole announce()
{
	const Whole whole = write_all(status_text);
	// Nothing received may come before the status text.
	if (!whole.stopped && !whole.failed)
		status_out.store(true, std::memory_order_release);
	return whole;
}

bool announced()
{
	return status_out.load(std::memory_order_acquire);
}
