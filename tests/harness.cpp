/*
 * Starts a server binary as a child process, feeds it datagrams and checks what it wrote and how
 * it ended. A Server forks and execs with the streams, descriptors and environment its Options ask
 * for, and gathers standard output and standard error in two buffers as the waiting calls read
 * them. Its status_ stays -1 until the child is reaped, and no signal is sent after that. Sender
 * and PacedStream send the traffic, and Store plays the service manager that keeps descriptors
 * from one server to the next. The other functions build expected bytes and texts and compare
 * them, and main moves the test run into a private network or takes a lock before any test starts.
 */
#include "harness.hpp"
#include "support/fail.hpp"
#include "support/kernel_view.hpp"
#include "support/private_network.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <thread>

namespace harness
{

namespace
{

using clock = std::chrono::steady_clock;

// Never negative, since poll takes a negative timeout as "wait for ever". Part of a millisecond
// counts as 0, so a wait may end just under 1 ms early.
int milliseconds_left(clock::time_point end)
{
	const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - clock::now());
	return left.count() < 0 ? 0 : static_cast<int>(left.count());
}

// Appends what `fd` has to `into`; false at end of file or error.
bool read_some(int fd, std::string &into)
{
	std::array<char, 65536> chunk{};
	// Goes round again only when a signal broke off the read; otherwise one successful read is
	// enough, and the caller decides whether it wants more.
	for (;;) {
		const ssize_t got = read(fd, chunk.data(), chunk.size());
		if (got > 0) {
			into.append(chunk.data(), static_cast<std::size_t>(got));
			return true;
		}
		if (got < 0 && errno == EINTR)
			continue;
		return false;
	}
}

// Once the server has ended: reads what `fd` holds, all it wrote, and closes
// it. Not to its end, which a copy of the server's stream kept elsewhere (a
// store's) would hold back.
void read_to_end(int &fd, std::string &into)
{
	if (fd < 0)
		return;
	// The timeout of 0 asks only for what is there now. A stream with nothing left either fails
	// the poll or, when all its writers are gone, reads as ended; both stop the loop.
	for (pollfd readable{fd, POLLIN, 0}; poll(&readable, 1, 0) == 1 && read_some(fd, into);) {
	}
	close(fd);
	fd = -1;
}

// Reads `fd` into `into` until `done` holds, `limit` passes or the file
// ends (which closes it). True when `done` holds.
bool read_until(int &fd, std::string &into, const std::function<bool()> &done,
                clock::duration limit)
{
	const auto end = clock::now() + limit;
	// Tested before the descriptor is, so bytes read by an earlier call count even when the stream
	// has been closed since.
	while (!done()) {
		if (fd < 0)
			return false;
		pollfd readable{fd, POLLIN, 0};
		// The time left is worked out anew on each round, so neither interruptions nor a trickle
		// of output start the limit again.
		const int n = poll(&readable, 1, milliseconds_left(end));
		if (n < 0 && errno == EINTR)
			continue;
		if (n <= 0)
			return false;
		if (!read_some(fd, into)) {
			close(fd);
			fd = -1;
		}
	}
	return true;
}

// Extra words put before the server's path, such as a valgrind command line.
std::vector<std::string> wrapper()
{
	std::vector<std::string> words;
	const char *text = std::getenv("ECHO_ZER_UDP_TEST_WRAPPER");
	std::istringstream in(text != nullptr ? text : "");
	// Split at white space alone: quotes are not understood, so no word can hold a space.
	for (std::string word; in >> word;)
		words.push_back(word);
	return words;
}

// The null-terminated array of pointers that exec wants; `words` must outlive it.
std::vector<char *> c_strings(std::vector<std::string> &words)
{
	std::vector<char *> pointers;
	pointers.reserve(words.size() + 1);
	// A short string keeps its characters inside the string object, so adding to `words` after
	// this could move them and leave these pointers dangling.
	for (auto &word : words)
		pointers.push_back(word.data());
	pointers.push_back(nullptr);
	return pointers;
}

// Writes the decimal digits of `value` over the end of `text`, which ends in
// room for them: safe between fork and exec, where nothing may allocate.
void put_number(std::string &text, long value)
{
	std::array<char, 24> digits{};
	std::size_t n = 0;
	// Digits come out last first and are written back in reverse. With 4242, `digits` holds 2, 4,
	// 2, 4; the text "LISTEN_PID=" and 20 spaces gets "4242" from index 11 and is cut to 15
	// characters. The do-while gives a 0 its one digit.
	do {
		digits[n++] = static_cast<char>('0' + value % 10);
		value /= 10;
	} while (value > 0);
	std::size_t at = text.find('=') + 1;
	while (n > 0)
		text[at++] = digits[--n];
	// Only ever shortens the text, so its buffer stays where the environment array already points.
	text.resize(at);
}

// Puts `fd` on descriptor `to`, open across exec.
void hand_over(int fd, int to)
{
	// dup2 onto the same number does nothing and would leave close-on-exec set, so there the flag
	// is cleared by hand. A copy made by dup2 onto another number starts without it.
	if (fd == to ? fcntl(fd, F_SETFD, 0) < 0 : dup2(fd, to) < 0)
		support::fail("hand over a descriptor");
}

// In the child, before exec: standard input from /dev/null, the output,
// SIGPIPE and SIGHUP as the test asks, errors to `err`, and no signal blocked.
// The CPUs the test process started with, before any sending thread was
// held to one (see stay_on_this_cpu): the server gets them all back.
const cpu_set_t starting_cpus = [] {
	cpu_set_t cpus;
	// Emptied first: should the CPUs not be readable, the set stays empty, the kernel refuses it
	// in the child, and the child keeps the CPUs it has.
	CPU_ZERO(&cpus);
	(void)sched_getaffinity(0, sizeof cpus, &cpus);
	return cpus;
}();

// Runs in the forked child only. Whatever it sets here outlives exec: descriptors without
// close-on-exec, ignored signals, the signal mask and the CPUs.
void set_up_child(const Options &options, int out, int err)
{
	(void)sched_setaffinity(0, sizeof starting_cpus, &starting_cpus);
	const int null_in = open("/dev/null", O_RDONLY);
	if (null_in < 0 || dup2(null_in, STDIN_FILENO) < 0)
		support::fail("stdin");
	switch (options.output) {
	case Output::pipe:
	case Output::nonblocking_pipe:
	case Output::terminal:
	case Output::stream:
		if (dup2(out, STDOUT_FILENO) < 0)
			support::fail("dup2");
		break;
	case Output::dev_full: {
		const int full = open("/dev/full", O_WRONLY);
		if (full < 0 || dup2(full, STDOUT_FILENO) < 0)
			support::fail("/dev/full");
		break;
	}
	case Output::closed:
		close(STDOUT_FILENO);
		break;
	case Output::file:
		if (dup2(options.output_file, STDOUT_FILENO) < 0)
			support::fail("dup2");
		break;
	}
	// Must follow the switch: with errors_in_output, standard error becomes a copy of what
	// standard output has just been made.
	if (dup2(options.errors_in_output ? STDOUT_FILENO : err, STDERR_FILENO) < 0)
		support::fail("dup2");
	// Once the pipes are on 1 and 2, where 3 and on can no longer clobber
	// them; each first out of the way of those it is handed over as.
	std::vector<int> handed;
	if (options.hand_over >= 0)
		handed.push_back(options.hand_over);
	handed.insert(handed.end(), options.hand_over_more.begin(), options.hand_over_more.end());
	for (int &fd : handed) {
		// Copies at 100 or above cannot be overwritten while 3, 4 and so on are filled. Were the
		// descriptors 4 and 3 to be handed over in that order, putting 4 on 3 directly would
		// destroy the second before its turn.
		fd = fcntl(fd, F_DUPFD_CLOEXEC, 100);
		if (fd < 0)
			support::fail("hand over a descriptor");
	}
	for (std::size_t i = 0; i < handed.size(); ++i)
		hand_over(handed[i], 3 + static_cast<int>(i));
	(void)std::signal(SIGPIPE, options.ignore_sigpipe ? SIG_IGN : SIG_DFL);
	(void)std::signal(SIGHUP, options.ignore_sighup ? SIG_IGN : SIG_DFL);
	// The mask is inherited through fork and exec, so a signal blocked in the test's thread would
	// otherwise never reach the server.
	sigset_t none;
	sigemptyset(&none);
	sigprocmask(SIG_SETMASK, &none, nullptr);
}

// A pseudo-terminal that passes bytes through unchanged: the test's end in
// ends[0], the server's in ends[1].
void open_terminal(std::array<int, 2> &ends)
{
	// O_NOCTTY keeps the terminal from becoming the test's controlling terminal, whose hang-up
	// would signal the test itself.
	ends[0] = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
	std::array<char, 64> name{};
	if (ends[0] < 0 || grantpt(ends[0]) != 0 || unlockpt(ends[0]) != 0 ||
	    ptsname_r(ends[0], name.data(), name.size()) != 0)
		support::fail("posix_openpt");
	ends[1] = open(name.data(), O_RDWR | O_NOCTTY | O_CLOEXEC);
	termios mode{};
	if (ends[1] < 0 || tcgetattr(ends[1], &mode) != 0)
		support::fail(name.data());
	// Without raw mode the terminal would turn each "\n" written into "\r\n", and output could not
	// be compared byte for byte.
	cfmakeraw(&mode);
	if (tcsetattr(ends[1], TCSANOW, &mode) != 0)
		support::fail("tcsetattr");
}

} // namespace

// Gives a connected stream pair, the test's end in ends[0] and the server's in ends[1], as
// open_terminal does. Calls must not overlap, since accept takes whichever connection came first.
void journal_stream(std::array<int, 2> &ends)
{
	// One listening address for the test's process, made at the first stream.
	static const auto [listener, address] = [] {
		sockaddr_un named{};
		named.sun_family = AF_UNIX;
		const std::string name = "echo_zer_udp-journal." + std::to_string(getpid());
		// An abstract address (its first byte 0): nothing left on disk.
		std::memcpy(named.sun_path + 1, name.data(), name.size());
		const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
		// Counts just the bytes used: in an abstract address trailing zero bytes would be part of
		// the name.
		const auto size =
		    static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
		if (fd < 0 || bind(fd, reinterpret_cast<const sockaddr *>(&named), size) != 0 ||
		    listen(fd, SOMAXCONN) != 0)
			support::fail("the journal's listening socket");
		return std::pair{fd, std::pair{named, size}};
	}();
	// One thread can do both halves, because connecting to a listening Unix socket finishes once
	// the connection is queued, before it is accepted.
	ends[1] = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
	if (ends[1] < 0 || connect(ends[1], reinterpret_cast<const sockaddr *>(&address.first),
	                           address.second) != 0)
		support::fail("a stream to the journal");
	ends[0] = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
	if (ends[0] < 0)
		support::fail("a stream to the journal");
}

// Lets a test be skipped where the system gives out no pseudo-terminals; open_terminal would end
// in a failure there.
bool terminal_available()
{
	const int fd = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
	if (fd < 0)
		return false;
	close(fd);
	return true;
}

namespace
{

// Fills the pipe whose writing end is `fd` to its capacity; the bytes written.
std::size_t fill_pipe(int fd)
{
	// Made non-blocking for the filling, so that the write to a full pipe returns EAGAIN instead
	// of waiting for a reader that is this very process.
	const int flags = fcntl(fd, F_GETFL);
	if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0)
		support::fail("fcntl");
	// A write of 4096 bytes to a pipe is taken whole or not at all, so a pipe of 64 KiB is full
	// after 16 of them.
	const std::string block(4096, '.');
	std::size_t filled = 0;
	for (ssize_t n = 0; (n = write(fd, block.data(), block.size())) > 0;)
		filled += static_cast<std::size_t>(n);
	// The flags go back as they were because the server's copy of this descriptor shares them, and
	// its own writes would otherwise not block.
	if (errno != EAGAIN || fcntl(fd, F_SETFL, flags) != 0)
		support::fail("filling a pipe");
	return filled;
}

} // namespace

// All that can be prepared is prepared before the fork: pipes, arguments and environment. In both
// pairs [0] is the end the test reads and [1] the one the server writes.
Server::Server(const Options &options)
{
	std::array<int, 2> out{};
	std::array<int, 2> err{};
	if (options.output == Output::terminal)
		open_terminal(out);
	else if (options.output == Output::stream)
		journal_stream(out);
	else if (pipe2(out.data(), O_CLOEXEC) != 0)
		support::fail("pipe2");
	if (pipe2(err.data(), O_CLOEXEC) != 0)
		support::fail("pipe2");
	// Sized before anything is written to it. Only a pipe can take this setting, so pipe_size has
	// to be 0 for a terminal or a journal stream.
	if (options.pipe_size != 0 && fcntl(out[1], F_SETPIPE_SZ, options.pipe_size) < 0)
		support::fail("F_SETPIPE_SZ");
	if (options.errors_full)
		errors_filler_ = fill_pipe(err[1]);
	// Set on the open pipe itself, not on one descriptor, so it still holds for the copy the child
	// puts on standard output.
	if (options.output == Output::nonblocking_pipe &&
	    fcntl(out[1], F_SETFL, fcntl(out[1], F_GETFL) | O_NONBLOCK) != 0)
		support::fail("fcntl");

	std::vector<std::string> words = wrapper();
	words.emplace_back(SERVER_PATH);
	words.insert(words.end(), options.args.begin(), options.args.end());
	std::vector<char *> argv = c_strings(words);

	std::vector<std::string> env_text;
	for (char **entry = environ; *entry != nullptr; ++entry)
		env_text.emplace_back(*entry);
	env_text.insert(env_text.end(), options.env.begin(), options.env.end());
	std::string *listen_pid = nullptr;
	if (options.hand_over >= 0) {
		env_text.push_back("LISTEN_FDS=" + options.listen_fds);
		// Filled in by the child, which alone knows its pid before exec.
		env_text.push_back("LISTEN_PID=" + std::string(20, ' '));
		// Points into the vector, so this must stay the last string added: another one could move
		// them all.
		listen_pid = &env_text.back();
	}
	std::vector<char *> envp = c_strings(env_text);

	pid_ = fork();
	if (pid_ < 0)
		support::fail("fork");
	if (pid_ == 0) {
		// The parent's pid, that of the test process, stands for "another process": it is certain
		// to be in use and not to be the server's.
		if (listen_pid != nullptr)
			put_number(*listen_pid,
			           options.listen_pid_of_another ? getppid() : getpid());
		set_up_child(options, out[1], err[1]);
		// Looks the first word up in PATH, so a wrapper may be named without its directory. It
		// returns only on failure.
		execvpe(argv[0], argv.data(), envp.data());
		support::fail(argv[0]);
	}
	// The test must not keep the writing ends, or it would never see the streams end when the
	// server does.
	close(out[1]);
	close(err[1]);
	out_fd_ = out[0];
	err_fd_ = err[0];
}

Server::~Server()
{
	// Killed and reaped even when a test gave up half-way, so no server is left holding the port
	// for the next test. SIGKILL also ends a paused one.
	if (status_ == -1 && pid_ > 0) {
		kill(pid_, SIGKILL);
		waitpid(pid_, &status_, 0);
	}
	if (out_fd_ >= 0)
		close(out_fd_);
	if (err_fd_ >= 0)
		close(err_fd_);
}

// Counts all the output since the start, not just what is new; at least `size` bytes may therefore
// be true at once.
bool Server::wait_for_output(std::size_t size, clock::duration limit)
{
	return read_until(
	    out_fd_, out_, [&] { return out_.size() >= size; }, limit);
}

void Server::read_either(int timeout_ms)
{
	// poll passes over a descriptor of -1 and reports nothing for it, so a stream already closed
	// needs no case of its own.
	std::array<pollfd, 2> fds{{{out_fd_, POLLIN, 0}, {err_fd_, POLLIN, 0}}};
	if (poll(fds.data(), fds.size(), timeout_ms) <= 0)
		return;
	// A terminal whose other end is closed reads as an error, not as the end.
	if ((fds[0].revents & (POLLIN | POLLHUP | POLLERR)) != 0 && !read_some(out_fd_, out_)) {
		close(out_fd_);
		out_fd_ = -1;
	}
	if ((fds[1].revents & (POLLIN | POLLHUP)) != 0 && !read_some(err_fd_, err_)) {
		close(err_fd_);
		err_fd_ = -1;
	}
}

bool Server::wait_for_errors(std::string_view ending, clock::duration limit)
{
	return read_until(
	    err_fd_, err_, [&] { return std::string_view(err_).ends_with(ending); }, limit);
}

// 0 means there is no figure to judge: under a wrapper or a sanitizer the memory would be mostly
// theirs. The per-process roll-up is asked first, and VmRSS where that cannot be read.
std::size_t Server::resident_kib() const
{
	if (!wrapper().empty() || SERVER_SANITIZED)
		return 0;
	double kib = support::memory_kib(pid_, "Rss:", "smaps_rollup");
	if (std::isnan(kib))
		kib = support::memory_kib(pid_, "VmRSS:");
	return std::isnan(kib) ? 0 : static_cast<std::size_t>(kib);
}

// Takes the reader away, so that the server's next write to a pipe meets SIGPIPE or EPIPE.
void Server::close_output()
{
	if (out_fd_ >= 0)
		close(out_fd_);
	out_fd_ = -1;
}

// Also reaps: the call that finds the server ended stores its wait status, which the kernel gives
// out only once, and later calls answer from status_.
bool Server::running()
{
	if (status_ != -1)
		return false;
	if (waitpid(pid_, &status_, WNOHANG) == pid_)
		return false;
	status_ = -1;
	return true;
}

// Once the server is reaped its process ID may be another's, another
// test's server among them: no signal goes to it any more.
bool Server::pause()
{
	if (status_ != -1 || kill(pid_, SIGSTOP) != 0)
		return false;
	// kill only asks for the stop. Waiting with WUNTRACED makes sure the server has really
	// stopped, so what is sent after a true return finds it not receiving.
	for (;;) {
		// Kept apart from status_, since a stop also gives a status and storing it would mark the
		// server as ended.
		int status = 0;
		const pid_t changed = waitpid(pid_, &status, WUNTRACED);
		if (changed < 0 && errno == EINTR)
			continue;
		if (changed != pid_)
			return false;
		if (WIFSTOPPED(status))
			return true;
		status_ = status; // it ended instead
		return false;
	}
}

bool Server::resume() const
{
	return status_ == -1 && kill(pid_, SIGCONT) == 0;
}

void Server::drain()
{
	read_to_end(out_fd_, out_);
	read_to_end(err_fd_, err_);
}

// A server that has ended already gets no signal, and its earlier status is returned. One that
// outlasts the wait is killed, which shows as "killed by KILL" when described.
int Server::stop(int sig)
{
	if (running()) {
		kill(pid_, sig);
		if (wait_exit() == -1) {
			kill(pid_, SIGKILL);
			while (waitpid(pid_, &status_, 0) < 0 && errno == EINTR) {
			}
		}
	}
	// Needed for the ways here that did not pass through a finished wait_exit; after one it finds
	// both streams closed and does nothing.
	drain();
	return status_;
}

bool Server::signal(int sig) const
{
	return status_ == -1 && kill(pid_, sig) == 0;
}

// Reads nothing, so a server stuck on a full pipe stays stuck and the wait runs out with -1. What
// was written is still there for drain.
int Server::wait_exit_unread(clock::duration limit)
{
	const auto end = clock::now() + limit;
	while (running()) {
		if (milliseconds_left(end) == 0)
			return -1;
		std::this_thread::sleep_for(std::chrono::milliseconds(5));
	}
	return status_;
}

int Server::wait_exit(clock::duration limit)
{
	const auto end = clock::now() + limit;
	while (running()) {
		if (milliseconds_left(end) == 0)
			return -1;
		// Keep reading meanwhile, so the server never blocks on a full pipe.
		read_either(10);
	}
	// The loop stops as soon as the server is reaped, when its last output may still be in the
	// pipes.
	drain();
	return status_;
}

Sender::Sender(const char *address)
{
	fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
	if (fd_ < 0 || inet_pton(AF_INET, address, &address_) != 1)
		support::fail("sender socket");
}

Sender::~Sender()
{
	close(fd_);
}

namespace
{

// On loopback a datagram waits in the sending CPU's queue until that CPU's
// softirq work runs, which the kernel may leave to ksoftirqd; a thread that
// then moves to another CPU can overtake its own datagrams before any
// receiver sees them. Each sending thread stays on the CPU of its first send.
void stay_on_this_cpu()
{
	thread_local bool pinned = false;
	if (pinned)
		return;
	// Set before trying, so a thread that cannot be held to its CPU does not try again at each
	// send.
	pinned = true;
	const int cpu = sched_getcpu();
	if (cpu < 0)
		return;
	cpu_set_t one;
	CPU_ZERO(&one);
	CPU_SET(cpu, &one);
	(void)sched_setaffinity(0, sizeof one, &one);
}

} // namespace

testing::AssertionResult Sender::send(std::string_view payload) const
{
	stay_on_this_cpu();
	sockaddr_in to{};
	to.sin_family = AF_INET;
	to.sin_port = htons(facts::port);
	to.sin_addr.s_addr = address_;
	const ssize_t sent = sendto(fd_, payload.data(), payload.size(), 0,
	                            reinterpret_cast<const sockaddr *>(&to), sizeof to);
	if (sent < 0)
		return testing::AssertionFailure() << "sendto: " << std::strerror(errno);
	if (sent != static_cast<ssize_t>(payload.size()))
		return testing::AssertionFailure()
		       << "sendto took " << sent << " of " << payload.size() << " bytes";
	return testing::AssertionSuccess();
}

bool Sender::has_reply() const
{
	std::array<char, 1> byte{};
	// An empty datagram reads as 0 and counts too, and so does any error but EAGAIN: false means
	// the queue was looked at and held nothing. The datagram found is used up.
	return recv(fd_, byte.data(), byte.size(), MSG_DONTWAIT) >= 0 || errno != EAGAIN;
}

PacedStream::PacedStream(int who, long count, long per_second)
{
	// The thread uses sender_, stopping_, sent_ and failure_, so it is started in the
	// constructor's body, when all members exist.
	thread_ = std::thread([this, who, count, per_second] {
		const auto start = clock::now();
		for (long seq = 0; seq < count && !stopping_.load(); ++seq) {
			// Catch up in bursts of a millisecond's worth at most.
			if (seq % std::max(1L, per_second / 1000) == 0)
				std::this_thread::sleep_until(
				    start + std::chrono::microseconds(seq * 1000000 / per_second));
			if (auto sent = sender_.send(numbered(who, seq)); !sent) {
				// A plain string with no lock: finish reads it only after joining the thread.
				failure_ = sent.message();
				return;
			}
			// Stored after the send, so the number another thread reads never runs ahead of what
			// was really sent.
			sent_.store(seq + 1);
		}
	});
}

PacedStream::~PacedStream()
{
	// Waits for the run to finish by itself, as nothing here tells it to stop. Destroying a thread
	// that was not joined would end the whole test program.
	if (thread_.joinable())
		thread_.join();
}

testing::AssertionResult PacedStream::finish()
{
	if (thread_.joinable())
		thread_.join();
	if (!failure_.empty())
		return testing::AssertionFailure() << failure_;
	return testing::AssertionSuccess();
}

bool wrapped()
{
	return !wrapper().empty();
}

// Tries it on a socket of its own, which answers for the server too as long as both run with the
// same privileges.
bool can_force_queue()
{
	const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
	const int size = facts::queue_bytes;
	const bool forced =
	    fd >= 0 && setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size) == 0;
	close(fd);
	return forced;
}

std::string numbered(int who, long seq, std::size_t size)
{
	std::string datagram(size, '\0');
	record::prepare(datagram.data(), size);
	record::write(datagram.data(), static_cast<unsigned>(who), static_cast<std::uint64_t>(seq));
	return datagram;
}

// The datagrams `from` up to but not including `to`, all of sender 0. `from` must not be above
// `to`, or the count turns into a huge size in reserve.
std::string numbered_run(long from, long to, std::size_t size)
{
	std::string bytes;
	bytes.reserve(static_cast<std::size_t>(to - from) * size);
	for (long seq = from; seq < to; ++seq)
		bytes += numbered(0, seq, size);
	return bytes;
}

testing::AssertionResult read_numbered(std::string_view out,
                                       std::vector<std::vector<long>> &by_sender, std::size_t size)
{
	// The last piece may be short: 2500 bytes at size 1000 fail at byte 2000. The sequence numbers
	// found before a failure stay in by_sender, which is added to and never cleared.
	for (std::size_t at = 0; at < out.size(); at += size) {
		const std::string_view datagram = out.substr(at, size);
		const auto parsed = datagram.size() == size ? record::parse(datagram.data(), size)
		                                            : record::Parsed{false, 0, 0};
		if (!parsed.ok)
			return testing::AssertionFailure()
			       << "not a whole numbered datagram at byte " << at << ": "
			       << testing::PrintToString(std::string(datagram.substr(0, 40)));
		if (by_sender.size() <= parsed.sender)
			by_sender.resize(parsed.sender + 1);
		by_sender[parsed.sender].push_back(static_cast<long>(parsed.seq));
	}
	return testing::AssertionSuccess();
}

testing::AssertionResult send_taken(const Sender &sender, std::size_t from, std::size_t to,
                                    support::SocketState &counts)
{
	constexpr std::size_t round = 50; // 50 KB, a fraction of the default queue
	for (std::size_t i = from; i < to; ++i) {
		if (auto sent =
		        sender.send(numbered(0, static_cast<long>(i), numbered_datagram_size));
		    !sent)
			return sent;
		// Waits after each 50 datagrams and after the last: from 10 to 120 that is after numbers
		// 59, 109 and 119.
		if ((i + 1 - from) % round != 0 && i + 1 != to)
			continue;
		if (!eventually([&] {
			    counts = support::socket_state();
			    // A drop ends the wait as well, since nothing can bring that datagram back.
			    // Success therefore does not mean no loss: the caller has to look at counts.drops.
			    return counts.bound && (counts.queued == 0 || counts.drops > 0);
		    }))
			return testing::AssertionFailure()
			       << "after datagram " << i << ": " << counts.queued
			       << " bytes still queued, none dropped";
	}
	return testing::AssertionSuccess();
}

testing::AssertionResult send_paced(Server &server, const std::vector<Sender *> &senders,
                                    const std::vector<std::string> &datagrams, std::size_t round)
{
	// Starts from what was read before, so calls can follow one another. The server must write
	// nothing but the datagrams meanwhile, or the count is reached too early.
	std::size_t expected = server.output().size();
	for (std::size_t i = 0; i < datagrams.size(); ++i) {
		auto sent = senders[i % senders.size()]->send(datagrams[i]);
		if (!sent)
			return sent << " (datagram " << i << ")";
		// A longer datagram is expected cut to datagram_max, and an empty one adds nothing to wait
		// for.
		expected += std::min(datagrams[i].size(), facts::datagram_max);
		if ((i + 1) % round == 0 || i + 1 == datagrams.size()) {
			if (!server.wait_for_output(expected))
				return testing::AssertionFailure()
				       << "after " << i + 1
				       << " datagrams: " << server.output().size() << " of "
				       << expected << " bytes";
		}
	}
	return testing::AssertionSuccess();
}

namespace
{

// Where two outputs part, shown short and escaped: outputs can be megabytes
// of binary.
std::string difference(std::string_view got, std::string_view expected)
{
	const auto parted = std::mismatch(got.begin(), got.end(), expected.begin(), expected.end());
	const auto at = static_cast<std::size_t>(parted.first - got.begin());
	// Shows 40 bytes from 20 before the difference: for byte 100, bytes 80 to 119. `at` is at most
	// the shorter length, so neither substr can start past its end, even when one output is the
	// beginning of the other.
	const std::size_t from = at < 20 ? 0 : at - 20;
	return std::to_string(got.size()) + " bytes, expected " + std::to_string(expected.size()) +
	       "; first difference at byte " + std::to_string(at) + ": got " +
	       testing::PrintToString(std::string(got.substr(from, 40))) + ", expected " +
	       testing::PrintToString(std::string(expected.substr(from, 40)));
}

} // namespace

testing::AssertionResult stops_cleanly(Server &server, int sig, std::string_view expected,
                                       std::string_view errors)
{
	// Comes first because stop also reads the streams to their end; output and errors are complete
	// only after it. All faults are gathered, so one failure tells everything that was wrong.
	const std::string status = describe(server.stop(sig));
	std::string faults;
	if (status != killed_by(sig))
		faults += "\n  ended: " + status + ", not " + killed_by(sig);
	if (server.output() != expected)
		faults += "\n  output: " + difference(server.output(), expected);
	if (server.errors() != errors)
		faults += "\n  standard error: " + testing::PrintToString(server.errors()) +
		          ", expected " + testing::PrintToString(std::string(errors));
	if (faults.empty())
		return testing::AssertionSuccess();
	return testing::AssertionFailure()
	       << "not a clean stop by " << killed_by(sig) << ":" << faults;
}

testing::AssertionResult told_in_full(std::string_view errors, std::string_view notice,
                                      std::size_t total)
{
	std::istringstream lines{std::string(errors)};
	std::size_t told = 0;
	for (std::string line; std::getline(lines, line);) {
		if (!line.starts_with(notice))
			return testing::AssertionFailure()
			       << "not a notice: " << testing::PrintToString(line);
		const std::size_t count = std::stoul(line.substr(notice.size()));
		// Each notice gives a running total, so it must be above the one before. For a total of
		// 50, "12" then "50" passes and "50" twice does not. No notice at all passes only for a
		// total of 0.
		if (count <= told)
			return testing::AssertionFailure()
			       << "the count went from " << told << " to " << count << " in "
			       << testing::PrintToString(std::string(errors));
		told = count;
	}
	if (told != total)
		return testing::AssertionFailure()
		       << "told " << told << ", not " << total << ", in "
		       << testing::PrintToString(std::string(errors));
	return testing::AssertionSuccess();
}

bool eventually(const std::function<bool()> &condition, clock::duration limit)
{
	const auto end = clock::now() + limit;
	// The condition is tried at least once, even with a limit of 0.
	while (!condition()) {
		if (clock::now() >= end)
			return false;
		std::this_thread::sleep_for(std::chrono::milliseconds(5));
	}
	return true;
}

std::vector<std::string> failing(const std::vector<std::string> &settings)
{
	// These go through Options::env, so under a wrapper the library is loaded into the wrapper as
	// well.
	std::vector<std::string> env{"LD_PRELOAD=" FAIL_CALL_LIBRARY,
	                             // A sanitized server must accept the library ahead of it.
	                             "ASAN_OPTIONS=verify_asan_link_order=0"};
	env.insert(env.end(), settings.begin(), settings.end());
	return env;
}

std::string error_setting(int code)
{
	return "FAIL_ERRNO=" + std::to_string(code);
}

// The path is made of the process ID alone, so a process can have one Store at a time: a second
// would remove the first one's socket. A file left at that path has to go first, or bind would
// refuse it.
Store::Store() : path_("/tmp/echo_zer_udp-notify." + std::to_string(getpid()))
{
	fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
	sockaddr_un local{};
	local.sun_family = AF_UNIX;
	std::strncpy(local.sun_path, path_.c_str(), sizeof local.sun_path - 1);
	(void)unlink(path_.c_str());
	if (fd_ < 0 || bind(fd_, reinterpret_cast<const sockaddr *>(&local), sizeof local) < 0)
		support::fail("the store's socket");
}

Store::~Store()
{
	// The store owns the descriptors it was sent; what kept and hand_over give out is good only
	// while it lives.
	for (const auto &[name, fd] : kept_)
		close(fd);
	close(fd_);
	(void)unlink(path_.c_str());
}

std::string Store::env() const
{
	return "NOTIFY_SOCKET=" + path_;
}

// Takes messages until none has come for quiet_ms, so it always waits that long at the end.
void Store::collect(int quiet_ms)
{
	for (;;) {
		pollfd in{fd_, POLLIN, 0};
		if (poll(&in, 1, quiet_ms) != 1)
			return;
		std::array<char, 256> text{};
		iovec iov{text.data(), text.size()};
		// Room for one descriptor a message, aligned as the control header needs.
		alignas(cmsghdr) std::array<char, CMSG_SPACE(sizeof(int))> control{};
		msghdr message{};
		message.msg_iov = &iov;
		message.msg_iovlen = 1;
		message.msg_control = control.data();
		message.msg_controllen = control.size();
		// Close-on-exec at once, so a server started later gets a kept descriptor only when it is
		// handed over on purpose.
		const ssize_t size = recvmsg(fd_, &message, MSG_CMSG_CLOEXEC);
		if (size < 0)
			support::fail("the store's socket");
		const std::string line(text.data(), static_cast<std::size_t>(size));
		said_.push_back(line);
		const auto at = line.find("FDNAME=");
		// The name is all that follows "FDNAME=", so that field has to come last. In
		// "FDSTORE=1\nFDNAME=drops-told" it is found at 10, and the name starts at 17.
		const std::string name = at == std::string::npos ? "" : line.substr(at + 7);
		const cmsghdr *rights = CMSG_FIRSTHDR(&message);
		if (line.starts_with("FDSTORE=1\n") && rights != nullptr &&
		    rights->cmsg_type == SCM_RIGHTS) {
			int fd = -1;
			std::memcpy(&fd, CMSG_DATA(rights), sizeof fd);
			kept_.emplace_back(name, fd);
		} else if (line.starts_with("FDSTOREREMOVE=1\n")) {
			// Removes and closes every descriptor kept under the name, not just the first.
			std::erase_if(kept_, [&](const auto &entry) {
				if (entry.first != name)
					return false;
				close(entry.second);
				return true;
			});
		}
	}
}

int Store::kept(std::string_view name) const
{
	for (const auto &[kept_name, fd] : kept_) {
		if (kept_name == name)
			return fd;
	}
	return -1;
}

Options Store::hand_over(int sock, const std::vector<std::string> &names) const
{
	Options options{.env = {env()}, .hand_over = sock};
	std::string listed = "LISTEN_FDNAMES=echo_zer_udp.socket";
	for (const std::string &name : names) {
		// Descriptors and names are added in the same order, as the server matches them by place:
		// the socket is on 3, the first name on 4. With "drops-told" alone, LISTEN_FDS is 2. A
		// name not kept gives -1, on which the child fails before exec.
		options.hand_over_more.push_back(kept(name));
		listed += ":" + name;
	}
	options.env.push_back(listed);
	options.listen_fds = std::to_string(1 + names.size());
	return options;
}

std::string reported(std::string_view what, int code)
{
	return std::string(what) + ": " + std::strerror(code) + "\n";
}

// Words a wait status just as exited and killed_by word what is expected, so tests compare plain
// strings and a failure reads well. A change in one must be made in the other.
std::string describe(int status)
{
	if (status == -1)
		return "still running";
	if (WIFEXITED(status))
		return "exit status " + std::to_string(WEXITSTATUS(status));
	if (WIFSIGNALED(status))
		return std::string("killed by ") + sigabbrev_np(WTERMSIG(status));
	return "wait status " + std::to_string(status);
}

std::string exited(int code)
{
	return "exit status " + std::to_string(code);
}

std::string killed_by(int sig)
{
	return std::string("killed by ") + sigabbrev_np(sig);
}

// Holds NUL, newline and bytes that are no valid UTF-8, 256 bytes a round, to show that output
// passes unchanged.
std::string all_bytes(std::size_t rounds)
{
	std::string bytes;
	for (std::size_t r = 0; r < rounds; ++r) {
		for (int value = 0; value < 256; ++value)
			bytes.push_back(static_cast<char>(value));
	}
	return bytes;
}

} // namespace harness

int main(int argc, char **argv)
{
	// Must come before the flag is read, since this is what parses the command line.
	testing::InitGoogleTest(&argc, argv);
	// Listing the tests needs no network, and must not wait for the lock.
	if (!testing::GTEST_FLAG(list_tests) && !support::enter_private_network()) {
		(void)std::fprintf(stderr,
		                   "note: no private network namespace could be made; using the "
		                   "host's loopback and port 50001, one test at a time\n");
		// Held until this process ends, so such tests take the port in turn.
		const int lock = open(TEST_LOCK_PATH, O_RDWR | O_CREAT | O_CLOEXEC, 0644);
		// Waits for as long as another run holds the lock. The descriptor is never closed here,
		// and being close-on-exec it does not pass the lock on to a server.
		if (lock < 0 || flock(lock, LOCK_EX) != 0)
			support::fail(TEST_LOCK_PATH);
	}
	return RUN_ALL_TESTS();
}
