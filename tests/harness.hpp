// Runs the real server as a child process and talks to it over UDP.
#pragma once

#include "support/facts.hpp"
#include "support/kernel_view.hpp"
#include "support/record.hpp"

#include <sys/types.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace harness
{

// The start-up output, as a string to build expected output on.
inline const std::string start_up(facts::start_up);

// Generous: under valgrind the server takes seconds to start.
constexpr std::chrono::seconds deadline{30};
// How long a test gives a stop signal to reach the server before it looks
// at what the stop does: at once, but in a sanitized build, whose run-time
// may hold a handler back until the receive it lands in returns (such a
// build bounds a receive to 2 s for that).
constexpr std::chrono::milliseconds stop_reaches_the_server{SERVER_SANITIZED ? 2500 : 300};

enum class Output {
	pipe,             // a pipe read by the test
	nonblocking_pipe, // the same, with the server's end left O_NONBLOCK
	dev_full,         // /dev/full: every write fails with ENOSPC
	closed,           // no descriptor 1 at all
	terminal,         // a pseudo-terminal in raw mode, read by the test
	file,             // Options::output_file, which the test reads itself
	stream,           // a stream to the test's journal (journal_stream), read by the test
};

struct Options {
	std::vector<std::string> args{};
	Output output = Output::pipe;
	bool ignore_sigpipe = false;
	bool ignore_sighup = false;     // as nohup starts it
	std::vector<std::string> env{}; // NAME=value, added to the test's own
	int pipe_size = 0;              // when not 0, the output pipe's capacity
	int output_file = -1;           // with Output::file: put on standard output
	bool errors_in_output = false; // standard error the same as standard output, as a journal's
	// Standard error's pipe filled before the server starts: it takes nothing
	// until the test reads, and what the test reads begins with the filler.
	bool errors_full = false;
	// Descriptors handed over as the service manager does: as 3, then the
	// others as 4, 5 and on, with LISTEN_FDS and LISTEN_PID set; -1: none.
	int hand_over = -1;
	std::vector<int> hand_over_more{};
	std::string listen_fds = "1";
	bool listen_pid_of_another = false; // LISTEN_PID names some other process
};

// A descriptor of the test's, closed however the test ends: a socket left
// bound would fail the next test in the same process.
class Fd
{
      public:
	explicit Fd(int fd = -1) : fd_(fd)
	{
	}
	~Fd()
	{
		if (fd_ >= 0)
			close(fd_);
	}
	Fd(const Fd &) = delete;
	Fd &operator=(const Fd &) = delete;

	[[nodiscard]] int get() const
	{
		return fd_;
	}

      private:
	int fd_;
};

// A stream to the test's journal, as each server's standard output under the
// service manager is a stream of its own to the journal's one listening
// address: blocking, so that a write the reader is slow to take waits inside
// the kernel, part of it written. The test reads ends[0]; ends[1] is the
// writer's.
void journal_stream(std::array<int, 2> &ends);

// Whether a terminal can be opened here: a plain chroot may have no
// /dev/pts mounted, and a test of a terminal then skips, saying so.
bool terminal_available();
constexpr const char *no_terminal =
    "no terminal can be opened here (no /dev/pts mounted, as in a plain chroot)";

class Server
{
      public:
	explicit Server(const Options &options = {});
	~Server();
	Server(const Server &) = delete;
	Server &operator=(const Server &) = delete;

	// Reads standard output until it holds at least `size` bytes, or the
	// deadline passes, or the server closes it. True when it got there.
	bool wait_for_output(std::size_t size,
	                     std::chrono::steady_clock::duration limit = deadline);
	// Reads standard error, and not the output, until it ends with
	// `ending`, or the deadline passes. True when it got there.
	bool wait_for_errors(std::string_view ending,
	                     std::chrono::steady_clock::duration limit = deadline);
	// Waits for the banner and status text.
	bool wait_for_start_up()
	{
		return wait_for_output(start_up.size());
	}
	// Stops reading and closes the test's end of the output pipe.
	void close_output();

	// SIGSTOP, returning once the server is stopped; SIGCONT. True when done.
	[[nodiscard]] bool pause();
	[[nodiscard]] bool resume() const;

	// Sends `sig`, then collects everything, reading all along: output,
	// errors and exit status. Kills the server when it has not ended by
	// the deadline.
	int stop(int sig);
	// Sends `sig` and nothing more.
	[[nodiscard]] bool signal(int sig) const;
	// Waits for the server to end without reading its output; its wait
	// status, or -1 when it is still running at the end of `limit`.
	int wait_exit_unread(std::chrono::steady_clock::duration limit = deadline);
	// Waits for the server to end by itself; returns its wait status, or -1
	// when it is still running at the deadline.
	int wait_exit(std::chrono::steady_clock::duration limit = deadline);

	[[nodiscard]] const std::string &output() const
	{
		return out_;
	}
	[[nodiscard]] const std::string &errors() const
	{
		return err_;
	}
	// What the server wrote on standard error, after the filler of `errors_full`.
	[[nodiscard]] std::string errors_after_filler() const
	{
		return err_.substr(std::min(err_.size(), errors_filler_));
	}
	[[nodiscard]] pid_t pid() const
	{
		return pid_;
	}
	// True while the process has not ended.
	bool running();
	// The server's resident memory in KiB (Rss, page by page), or 0 when that is not
	// the server's own: under a wrapper such as valgrind, or a sanitizer.
	[[nodiscard]] std::size_t resident_kib() const;

      private:
	void drain();
	// Reads what is there on standard output and error within `timeout_ms`.
	void read_either(int timeout_ms);

	pid_t pid_ = -1;
	int out_fd_ = -1;
	int err_fd_ = -1;
	int status_ = -1;
	std::string out_;
	std::string err_;
	std::size_t errors_filler_ = 0;
};

// The service manager's store, as far as the server uses it: a datagram
// socket at NOTIFY_SOCKET that takes "FDSTORE=1" with a descriptor under a
// name, and "FDSTOREREMOVE=1" for a name.
class Store
{
      public:
	Store();
	~Store();
	Store(const Store &) = delete;
	Store &operator=(const Store &) = delete;

	// NOTIFY_SOCKET=..., for the server's environment.
	[[nodiscard]] std::string env() const;
	// Takes what servers said until nothing more comes for `quiet_ms`.
	void collect(int quiet_ms = 200);
	// What is kept under `name` now, or -1; taken with `collect`.
	[[nodiscard]] int kept(std::string_view name) const;
	// Every message, in order, the descriptor's number left out.
	[[nodiscard]] const std::vector<std::string> &said() const
	{
		return said_;
	}
	// The options that hand a server the socket `sock` and what is kept
	// under `names`, in that order, as the manager does after a restart.
	[[nodiscard]] Options hand_over(int sock, const std::vector<std::string> &names) const;

      private:
	std::string path_;
	int fd_ = -1;
	std::vector<std::string> said_;
	std::vector<std::pair<std::string, int>> kept_;
};

// A UDP socket that sends to the server; each one has its own source port.
class Sender
{
      public:
	explicit Sender(const char *address = "127.0.0.1");
	~Sender();
	Sender(const Sender &) = delete;
	Sender &operator=(const Sender &) = delete;

	[[nodiscard]] testing::AssertionResult send(std::string_view payload) const;
	// True when something arrived for this socket: the server must answer nobody.
	bool has_reply() const;

      private:
	int fd_ = -1;
	std::uint32_t address_ = 0;
};

// Numbered datagrams, for every test that checks order, as the benchmark
// sends them (support/record.hpp): the sender, 0 to 99, its sequence number,
// dots up to the size, and a line break. The least size is a line with no dots.
constexpr std::size_t numbered_line_size = record::min_size;
constexpr std::size_t numbered_datagram_size = 1000;

// Sender `who`'s datagram `seq`, of `size` bytes.
std::string numbered(int who, long seq, std::size_t size = numbered_line_size);
// Sender 0's datagrams `from` to `to` of `size` bytes, one after another.
std::string numbered_run(long from, long to, std::size_t size = numbered_datagram_size);
// The sequence numbers in `out`, sender by sender; `out` must hold whole
// numbered datagrams of `size` bytes and nothing else.
[[nodiscard]] testing::AssertionResult read_numbered(std::string_view out,
                                                     std::vector<std::vector<long>> &by_sender,
                                                     std::size_t size = numbered_line_size);

// Sends sender `who`'s numbered datagrams of the least size, from 0, from a
// thread of its own at a steady pace, until `count` are out.
class PacedStream
{
      public:
	PacedStream(int who, long count, long per_second);
	~PacedStream();
	PacedStream(const PacedStream &) = delete;
	PacedStream &operator=(const PacedStream &) = delete;

	// How many are out so far.
	[[nodiscard]] long sent() const
	{
		return sent_.load();
	}
	// Sends no more after the one being sent now.
	void stop_early()
	{
		stopping_.store(true);
	}
	// Waits until all are out; a failed send is a failure.
	[[nodiscard]] testing::AssertionResult finish();

      private:
	Sender sender_;
	std::atomic<long> sent_{0};
	std::atomic<bool> stopping_{false};
	std::string failure_;
	std::thread thread_;
};

// True when the server runs under a wrapper such as valgrind: far slower.
bool wrapped();
// True when this process may force a socket's receive queue past the
// system's limit, as the server then may too.
bool can_force_queue();

// Sends numbered datagrams `from` to `to`, waiting after every few until the
// server has taken them off its socket, or the kernel has begun to drop: so
// nothing is dropped while the server goes on receiving. `counts` holds the
// socket's state as last read.
[[nodiscard]] testing::AssertionResult send_taken(const Sender &sender, std::size_t from,
                                                  std::size_t to, support::SocketState &counts);

// Sends `datagrams` from the senders in turn, waiting after every `round` of
// them until the output has caught up, so the socket's queue never overflows.
[[nodiscard]] testing::AssertionResult send_paced(Server &server,
                                                  const std::vector<Sender *> &senders,
                                                  const std::vector<std::string> &datagrams,
                                                  std::size_t round = 100);

// The end of a clean run: stopped by `sig`, the server is killed by it, has
// written exactly `expected` and, on standard error, `errors`.
[[nodiscard]] testing::AssertionResult
stops_cleanly(Server &server, int sig, std::string_view expected, std::string_view errors = "");

// Standard error holds only notices of `notice` (a count and a line break),
// each a larger count, the last one `total`; none at all when it is 0.
[[nodiscard]] testing::AssertionResult told_in_full(std::string_view errors,
                                                    std::string_view notice, std::size_t total);

// Polls `condition` every few milliseconds; false when it still does not hold
// at the end of `limit`.
bool eventually(const std::function<bool()> &condition,
                std::chrono::steady_clock::duration limit = deadline);

// Environment that preloads the call-failing library (fail_call.cpp) into the
// server, with its settings.
std::vector<std::string> failing(const std::vector<std::string> &settings);
std::string error_setting(int code);

// Names each case of a parameterised test after its `name` field.
inline constexpr auto by_name = [](const auto &info) { return std::string(info.param.name); };

// The failure report the server writes for `what` when a call fails with
// `code`: the text, ": ", the error's description and a line break.
std::string reported(std::string_view what, int code);

// Readable exit statuses for assertions.
std::string describe(int status);
std::string exited(int code);
std::string killed_by(int sig);

// Every byte value, 0 to 255, `rounds` times.
std::string all_bytes(std::size_t rounds = 1);

} // namespace harness
