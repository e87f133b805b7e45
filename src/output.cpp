// Writing to standard output, with every way a write can end.
#include "output.hpp"

#include "report.hpp"
#include "stop.hpp"

#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>

namespace
{

// A terminal that has hung up fails every write with EIO. At a stop, most
// likely that hang-up's own, nothing is left to write to: the stop ends the
// server as it asked, at once.
[[noreturn]] void writing_failed()
{
	if (errno == EIO && stop_requested())
		end_by_stop_signal();
	fail(failure::writing);
}

// Blocks until standard output takes more: a parent may have left it
// non-blocking, and a full pipe is then a pause, not a failure.
void wait_writable()
{
	pollfd out{STDOUT_FILENO, POLLOUT, 0};
	while (poll(&out, 1, -1) < 0) {
		if (errno != EINTR)
			writing_failed();
	}
}

} // namespace

std::size_t write_blocking(const iovec *iov, std::size_t count)
{
	for (;;) {
		const ssize_t written = writev(STDOUT_FILENO, iov, static_cast<int>(count));
		if (written >= 0)
			return static_cast<std::size_t>(written);
		if (errno == EAGAIN || errno == EWOULDBLOCK)
			wait_writable();
		else if (errno != EINTR)
			writing_failed();
	}
}

std::size_t write_nowait(const iovec *iov, std::size_t count, bool &nowait_works)
{
	for (;;) {
		const ssize_t written =
		    pwritev2(STDOUT_FILENO, iov, static_cast<int>(count), -1, RWF_NOWAIT);
		if (written >= 0)
			return static_cast<std::size_t>(written);
		if (errno == EAGAIN || errno == EWOULDBLOCK)
			return 0;
		if (errno == EOPNOTSUPP || errno == EINVAL || errno == ENOSYS) {
			nowait_works = false;
			return 0;
		}
		if (errno != EINTR)
			writing_failed();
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

void write_all(std::string_view text)
{
	// writev only reads through iov_base; the cast drops a const it never uses.
	iovec iov{const_cast<char *>(text.data()), text.size()};
	iovec *rest = &iov;
	std::size_t count = 1;
	while (count > 0)
		advance(rest, count, write_blocking(rest, count));
}

int output_pipe()
{
	struct stat output {
	};
	if (fstat(STDOUT_FILENO, &output) < 0)
		fail(failure::writing);
	return S_ISFIFO(output.st_mode) ? STDOUT_FILENO : -1;
}

void reader_gone()
{
	(void)raise(SIGPIPE); // returns only when SIGPIPE is ignored or blocked
	// cppcheck-suppress unreachableCode ; cppcheck takes raise() to never return
	errno = EPIPE;
	fail(failure::writing);
}
