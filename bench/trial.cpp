#include "trial.hpp"

#include "latency.hpp"
#include "receive_queue.hpp"

#include "support/facts.hpp"
#include "support/fail.hpp"
#include "support/kernel_view.hpp"
#include "support/port_socket.hpp"
#include "support/record.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <sstream>
#include <thread>
#include <vector>

namespace
{

using clock_type = std::chrono::steady_clock;

double seconds(clock_type::duration d)
{
	return std::chrono::duration<double>(d).count();
}

double cpu_seconds(const rusage &usage)
{
	return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
	       static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// The namespace's UDP counters: datagrams that found no socket on their port,
// and those dropped because a receive queue was full.
struct UdpCounters {
	std::uint64_t no_ports = 0;
	std::uint64_t queue_full = 0;
};

UdpCounters udp_counters()
{
	std::ifstream snmp("/proc/net/snmp");
	std::string names;
	std::string values;
	for (std::string line; std::getline(snmp, line);) {
		if (!line.starts_with("Udp:"))
			continue;
		if (names.empty())
			names = line;
		else
			values = line;
	}
	UdpCounters counters;
	std::istringstream name_fields(names);
	std::istringstream value_fields(values);
	std::string name;
	std::string value;
	while (name_fields >> name && value_fields >> value) {
		if (name == "NoPorts")
			counters.no_ports = std::stoull(value);
		else if (name == "RcvbufErrors")
			counters.queue_full = std::stoull(value);
	}
	return counters;
}

// The port's socket, bound and held by the driver as a service manager holds
// a socket unit's, with the receive queue such a unit asks for.
class HandedSocket
{
      public:
	HandedSocket() : fd_(support::bind_udp_port())
	{
		if (fd_ < 0)
			support::fail("bind");
		const int granted = bench::ask_receive_queue(fd_, false);
		static bool told = false;
		if (granted < bench::reported_queue_bytes && !told) {
			std::cout << "handed-over socket: receive queue of " << granted
			          << " bytes, not the " << bench::reported_queue_bytes
			          << " asked for (SO_RCVBUFFORCE refused)\n";
			told = true;
		}
	}

	~HandedSocket()
	{
		close(fd_);
	}

	HandedSocket(const HandedSocket &) = delete;
	HandedSocket &operator=(const HandedSocket &) = delete;

	[[nodiscard]] int fd() const
	{
		return fd_;
	}

      private:
	int fd_;
};

// One spinning process on each CPU, killed when this goes out of scope; each
// also ends by itself after `seconds`, or when the driver ends.
class Spinners
{
      public:
	Spinners(const std::vector<int> &cpus, double seconds)
	{
		const std::string limit = std::to_string(seconds);
		const std::string parent = std::to_string(getpid());
		for (const int cpu : cpus)
			pids_.push_back(spawn({SPIN_PATH, limit, parent}, -1, {cpu}));
	}

	~Spinners()
	{
		for (const pid_t pid : pids_)
			kill(pid, SIGKILL);
		for (const pid_t pid : pids_) {
			while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
			}
		}
	}

	Spinners(const Spinners &) = delete;
	Spinners &operator=(const Spinners &) = delete;

      private:
	std::vector<pid_t> pids_;
};

// One instance of a receiver running on its CPUs, its standard output on a
// pipe that this process reads and feeds to `checker` as it comes. A server's
// twin that writes to a file has its output, once the start-up text is read,
// spliced into a file in memory, which costs this reader no copy to its own
// memory and no check, and checked from there once it has stopped. Where
// the records are timed, each read notes in `arrivals` when they came.
class Receiving
{
      public:
	Receiving(const Receiver &receiver, record::Checker &checker, bool roomy,
	          const std::vector<int> &cpus, int handed_fd, bench::Arrivals *arrivals)
	    : receiver_(receiver), checker_(checker), arrivals_(arrivals), chunk_(1 << 20)
	{
		std::array<int, 2> out{};
		if (pipe2(out.data(), O_CLOEXEC) != 0)
			support::fail("pipe2");
		// A roomy pipe, so that this reader is never what holds a receiver back.
		if (roomy && fcntl(out[1], F_SETPIPE_SZ, 1 << 20) < 0)
			support::fail("F_SETPIPE_SZ");
		if (receiver.to_file_twin && (file_ = memfd_create("output", MFD_CLOEXEC)) < 0)
			support::fail("memfd_create");
		pid_ = spawn(receiver.argv, out[1], cpus, handed_fd, receiver.env);
		close(out[1]);
		out_ = out[0];
	}

	~Receiving()
	{
		if (pid_ > 0) {
			kill(pid_, SIGKILL);
			waitpid(pid_, nullptr, 0);
		}
		close(out_);
		if (file_ >= 0)
			close(file_);
	}

	Receiving(const Receiving &) = delete;
	Receiving &operator=(const Receiving &) = delete;

	[[nodiscard]] pid_t pid() const
	{
		return pid_;
	}

	// Reads what is there, waiting at most `ms`; false once nothing came.
	bool read_output(int ms)
	{
		pollfd readable{out_, POLLIN, 0};
		if (!open_ || poll(&readable, 1, ms) <= 0)
			return false;
		if (file_ >= 0 && checker_.header_read()) {
			const ssize_t moved =
			    splice(out_, nullptr, file_, nullptr, chunk_.size(), SPLICE_F_MOVE);
			if (moved < 0 && errno != EINTR)
				support::fail("splice");
			open_ = moved != 0;
			return moved > 0;
		}
		const ssize_t got = read(out_, chunk_.data(), chunk_.size());
		// Timed before anything is done with it.
		const std::uint64_t read_ns = arrivals_ != nullptr ? bench::monotonic_ns() : 0;
		if (got <= 0) {
			open_ = false;
			return false;
		}
		if (arrivals_ != nullptr)
			arrivals_->feed(chunk_.data(), static_cast<std::size_t>(got), read_ns);
		if (receiver_.counts_itself())
			count_text_.append(chunk_.data(), static_cast<std::size_t>(got));
		else
			checker_.feed(chunk_.data(), static_cast<std::size_t>(got));
		return true;
	}

	// Ends the receiver with SIGTERM, reads the rest of its output, and
	// returns the resources it used: wait4 reports the whole process, the
	// CPU time of every thread it ran included (a child spinning on two
	// threads for a second reports two seconds).
	rusage stop()
	{
		kill(pid_, SIGTERM);
		while (read_output(1000)) {
		}
		check_file();
		rusage usage{};
		while (wait4(pid_, &status_, 0, &usage) < 0) {
			if (errno != EINTR)
				support::fail("wait4");
		}
		pid_ = -1;
		return usage;
	}

	// How it ended, once stopped.
	[[nodiscard]] int status() const
	{
		return status_;
	}

	// False once its output has ended.
	[[nodiscard]] bool output_open() const
	{
		return open_;
	}

	// What the sink printed when it stopped.
	[[nodiscard]] std::uint64_t own_count() const
	{
		return std::strtoull(count_text_.c_str(), nullptr, 10);
	}

      private:
	// What was spliced into the file, checked as if it had been read.
	void check_file()
	{
		if (file_ < 0 || lseek(file_, 0, SEEK_SET) != 0)
			return;
		for (;;) {
			const ssize_t got = read(file_, chunk_.data(), chunk_.size());
			if (got < 0 && errno == EINTR)
				continue;
			if (got < 0)
				support::fail("reading the output's file");
			if (got == 0)
				break;
			checker_.feed(chunk_.data(), static_cast<std::size_t>(got));
		}
		close(file_);
		file_ = -1;
	}

	const Receiver &receiver_;
	record::Checker &checker_;
	bench::Arrivals *arrivals_;
	pid_t pid_ = -1;
	int status_ = 0;
	int out_ = -1;
	int file_ = -1;
	bool open_ = true;
	std::string count_text_;
	std::vector<char> chunk_;
};

// A receiver over its instances: one, or one after another where it restarts,
// their outputs checked as one stream.
class Instances
{
      public:
	Instances(const Receiver &receiver, const Scenario &scenario, const Placement &cpus)
	    : receiver_(receiver), checker_(receiver.header(), scenario.size),
	      roomy_(scenario.stall == 0), cpus_(cpus.receiver)
	{
		if (scenario.latency)
			arrivals_ = std::make_unique<bench::Arrivals>(
			    receiver.header().size(), scenario.size, scenario.senders,
			    scenario.per_sender);
		if (hands_socket(scenario, receiver))
			socket_ = std::make_unique<HandedSocket>();
		start();
	}

	// Waits until the first instance has bound the port, or taken the
	// socket, and written what it writes first: it is then started and idle.
	bool wait_ready()
	{
		const auto ready_by = clock_type::now() + std::chrono::seconds(10);
		while (!support::socket_state().bound || !checker_.header_read() ||
		       still_forked()) {
			if (clock_type::now() > ready_by)
				return false;
			current_->read_output(1);
		}
		return true;
	}

	bool read_output(int ms)
	{
		return current_->read_output(ms);
	}
	[[nodiscard]] bool output_open() const
	{
		return current_->output_open();
	}

	// Stops the running instance, waits for it, and starts the next.
	void restart()
	{
		stop();
		checker_.next_output();
		if (arrivals_)
			arrivals_->next_output();
		start();
		++restarts_;
	}

	// Stops the last instance; the figures are then complete.
	void finish()
	{
		end_rss_kib_ = support::memory_kib(current_->pid(), "VmRSS:");
		stop();
	}

	[[nodiscard]] pid_t pid() const
	{
		return current_->pid();
	}
	[[nodiscard]] std::uint64_t delivered() const
	{
		return receiver_.counts_itself() ? own_counts_ : checker_.count();
	}
	[[nodiscard]] std::string problem() const
	{
		if (!ending_.empty())
			return ending_;
		return receiver_.counts_itself() ? "" : checker_.problem();
	}
	[[nodiscard]] double cpu_seconds() const
	{
		return cpu_seconds_;
	}
	[[nodiscard]] double peak_rss_kib() const
	{
		return peak_rss_kib_;
	}
	[[nodiscard]] double end_rss_kib() const
	{
		return end_rss_kib_;
	}
	[[nodiscard]] int restarts() const
	{
		return restarts_;
	}
	// When each record was read, where the scenario times them.
	[[nodiscard]] const bench::Arrivals *arrivals() const
	{
		return arrivals_.get();
	}

      private:
	void start()
	{
		current_ =
		    std::make_unique<Receiving>(receiver_, checker_, roomy_, cpus_,
		                                socket_ ? socket_->fd() : -1, arrivals_.get());
	}

	void stop()
	{
		// Read before the end: the exit status's own figure would count the
		// driver's pages that the child shared before it ran the receiver.
		peak_rss_kib_ =
		    std::max(peak_rss_kib_, support::memory_kib(current_->pid(), "VmHWM:"));
		cpu_seconds_ += ::cpu_seconds(current_->stop());
		own_counts_ += current_->own_count();
		// The server ends by the signal that stopped it; anything else,
		// an error or the confinement's SIGSYS, is a fault of its own.
		const int status = current_->status();
		if (receiver_.kind == Kind::server && ending_.empty() &&
		    !(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM))
			ending_ = WIFSIGNALED(status)
			              ? "an instance ended by signal " +
			                    std::to_string(WTERMSIG(status)) + ", not SIGTERM"
			              : "an instance ended with status " +
			                    std::to_string(WEXITSTATUS(status)) + " on SIGTERM";
	}

	// A handed-over socket is bound before the receiver runs, and the sink
	// writes nothing first: until it has run its own program, the child is
	// still the driver's copy.
	[[nodiscard]] bool still_forked() const
	{
		std::error_code error;
		const auto own = std::filesystem::read_symlink("/proc/self/exe", error);
		const auto child = std::filesystem::read_symlink(
		    "/proc/" + std::to_string(current_->pid()) + "/exe", error);
		return !error && own == child;
	}

	const Receiver &receiver_;
	record::Checker checker_;
	bool roomy_;
	std::vector<int> cpus_;
	std::unique_ptr<bench::Arrivals> arrivals_;
	std::unique_ptr<HandedSocket> socket_;
	std::unique_ptr<Receiving> current_;
	int restarts_ = 0;
	std::string ending_;
	std::uint64_t own_counts_ = 0;
	double cpu_seconds_ = 0;
	double peak_rss_kib_ = 0;
	double end_rss_kib_ = 0;
};

// Whether the running process has the file mapped: a preloaded library that
// the loader could not find is only a warning, and the run would measure the
// server as it is.
bool maps_file(pid_t pid, const std::string &path)
{
	std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
	for (std::string line; std::getline(maps, line);) {
		if (line.ends_with(" " + path))
			return true;
	}
	return false;
}

// Seconds the scenario's senders take at their pace.
double pace_seconds(const Scenario &scenario)
{
	return scenario.rate > 0 ? static_cast<double>(scenario.per_sender) / scenario.rate : 0;
}

// Restarts that fall within the flood, the last a whole interval before its end.
int planned_restarts(const Scenario &scenario)
{
	if (scenario.restart_every <= 0)
		return 0;
	return static_cast<int>(std::ceil(pace_seconds(scenario) / scenario.restart_every - 1e-9)) -
	       1;
}

struct Flood {
	double offered = 0; // datagrams/s, all senders together
	bool failed = false;
	bench::SendTimes sent_at; // where the scenario times the datagrams
};

// Where each sender writes when it sent what, a file in memory; none where
// the scenario times nothing.
class SendTimeFiles
{
      public:
	explicit SendTimeFiles(const Scenario &scenario)
	{
		for (unsigned k = 0; scenario.latency && k < scenario.senders; ++k) {
			fds_.push_back(memfd_create("send times", MFD_CLOEXEC));
			if (fds_.back() < 0)
				support::fail("memfd_create");
		}
	}

	~SendTimeFiles()
	{
		for (const int fd : fds_)
			close(fd);
	}

	SendTimeFiles(const SendTimeFiles &) = delete;
	SendTimeFiles &operator=(const SendTimeFiles &) = delete;

	// The sender's standard output: its file, or -1 for none.
	[[nodiscard]] int output_of(unsigned sender) const
	{
		return fds_.empty() ? -1 : fds_.at(sender);
	}

	// What the senders wrote, once they have ended.
	[[nodiscard]] bench::SendTimes read() const
	{
		bench::SendTimes times;
		for (const int fd : fds_)
			times.push_back(bench::read_send_times(fd));
		return times;
	}

      private:
	std::vector<int> fds_;
};

// Runs the scenario's senders to the end, reading the output meanwhile and
// restarting the receiver where the scenario says so.
Flood send_flood(const Scenario &scenario, const std::vector<int> &cpus, Instances &receiving)
{
	Flood flood;
	const SendTimeFiles send_times(scenario);
	const auto start = clock_type::now();
	std::vector<pid_t> senders;
	for (unsigned k = 0; k < scenario.senders; ++k) {
		std::vector<std::string> words{FLOOD_PATH, std::to_string(k),
		                               std::to_string(scenario.per_sender),
		                               std::to_string(scenario.size)};
		if (scenario.rate > 0)
			words.push_back(std::to_string(scenario.rate));
		if (scenario.latency)
			words.insert(words.begin() + 1, "--stamps");
		senders.push_back(spawn(words, send_times.output_of(k), cpus));
	}
	auto finished = clock_type::now();
	const auto stall_from = start + std::chrono::duration<double>(scenario.stall_at);
	const auto stall_to = stall_from + std::chrono::duration<double>(scenario.stall);
	const int restarts = planned_restarts(scenario);
	const auto every = std::chrono::duration<double>(scenario.restart_every);
	int restarted = 0;
	while (!senders.empty()) {
		const auto now = clock_type::now();
		if (restarted < restarts && now >= start + (restarted + 1) * every) {
			receiving.restart();
			++restarted;
		} else if (now >= stall_from && now < stall_to) {
			std::this_thread::sleep_for(std::chrono::milliseconds(2));
		} else {
			receiving.read_output(2);
		}
		for (auto it = senders.begin(); it != senders.end();) {
			int status = 0;
			if (waitpid(*it, &status, WNOHANG) == *it) {
				if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
					flood.failed = true;
				finished = clock_type::now();
				it = senders.erase(it);
			} else {
				++it;
			}
		}
	}
	const std::uint64_t sent = scenario.senders * scenario.per_sender;
	flood.offered = static_cast<double>(sent) / seconds(finished - start);
	flood.sent_at = send_times.read();
	return flood;
}

// Lets the receiver empty its queue and write out what it took.
void drain(Instances &receiving)
{
	const auto drained_by = clock_type::now() + std::chrono::seconds(20);
	for (;;) {
		const bool got_output = receiving.read_output(20);
		if (!got_output && support::socket_state().queued == 0)
			break;
		if (clock_type::now() > drained_by)
			break;
	}
}

// Records read later than this after the last send count as not delivered.
constexpr std::uint64_t in_time_ns = 1000000000;

// The last send of all.
std::uint64_t last_sent(const bench::SendTimes &sent_at)
{
	std::uint64_t last = 0;
	for (const auto &times : sent_at) {
		if (!times.empty())
			last = std::max(last, *std::max_element(times.begin(), times.end()));
	}
	return last;
}

// Reads on until every datagram sent has been read or the time is up: a
// receiver that holds its output back is not waited for past it.
void drain_in_time(Instances &receiving, std::uint64_t sent, std::uint64_t deadline_ns)
{
	while (receiving.arrivals()->count() < sent && receiving.output_open() &&
	       bench::monotonic_ns() < deadline_ns)
		receiving.read_output(2);
}

} // namespace

Trial run_trial(const Receiver &receiver, const Scenario &scenario, const Placement &cpus)
{
	Trial trial;
	const std::uint64_t sent = scenario.senders * scenario.per_sender;
	Instances receiving(receiver, scenario, cpus);
	if (!receiving.wait_ready()) {
		trial.problem = receiver.name + " did not bind port " +
		                std::to_string(facts::port) + " and start";
		return trial;
	}
	if (receiver.no_direct_write_twin && !maps_file(receiving.pid(), NO_DIRECT_WRITE_PATH)) {
		trial.problem = receiver.name + " runs without " NO_DIRECT_WRITE_PATH;
		return trial;
	}
	trial.idle_rss_kib = support::memory_kib(receiving.pid(), "VmHWM:");
	const UdpCounters before = udp_counters();
	Flood flood;
	{
		// Bounded by the flood's own length and then some, should this
		// driver be held up.
		std::unique_ptr<Spinners> spinners;
		if (scenario.busy)
			spinners =
			    std::make_unique<Spinners>(cpus.every, pace_seconds(scenario) + 30);
		flood = send_flood(scenario, cpus.others, receiving);
	}
	trial.offered = flood.offered;
	const std::uint64_t deadline_ns = last_sent(flood.sent_at) + in_time_ns;
	if (scenario.latency)
		drain_in_time(receiving, sent, deadline_ns);
	else
		drain(receiving);
	const UdpCounters after = udp_counters();
	// Where instances bound sockets of their own, each had its own count.
	trial.drops = scenario.restart_every > 0 ? after.queue_full - before.queue_full
	                                         : support::socket_state().drops;
	trial.no_port = static_cast<double>(after.no_ports - before.no_ports);
	trial.restarts = receiving.restarts();
	receiving.finish();
	trial.rss_kib = receiving.peak_rss_kib();
	trial.end_rss_kib = receiving.end_rss_kib();

	// Where the records are timed, those read late are not delivered; the
	// CPU time is per datagram taken, in time or not.
	const std::uint64_t taken = receiving.delivered();
	trial.problem = flood.failed ? "a sender failed" : receiving.problem();
	trial.cpu_ns = taken > 0 ? receiving.cpu_seconds() * 1e9 / static_cast<double>(taken) : 0;
	std::uint64_t delivered = taken;
	if (scenario.latency) {
		const bench::Latency latency =
		    receiving.arrivals()->latency(flood.sent_at, deadline_ns);
		delivered = latency.in_time;
		trial.latency_p50_us = latency.p50_us;
		trial.latency_p99_us = latency.p99_us;
		trial.latency_max_us = latency.max_us;
		if (trial.problem.empty())
			trial.problem = latency.problem;
	}
	trial.delivered = static_cast<double>(delivered) / static_cast<double>(sent);
	trial.missing = static_cast<double>(sent) - static_cast<double>(delivered);
	trial.queue_full = static_cast<double>(trial.drops);
	trial.lost_otherwise = trial.missing - trial.queue_full - trial.no_port;
	return trial;
}
