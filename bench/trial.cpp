#include "trial.hpp"

#include "record.hpp"

#include "support/facts.hpp"
#include "support/fail.hpp"
#include "support/kernel_view.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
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

// A receiver running on its CPU, its standard output on a pipe that this
// process reads and checks as it comes.
class Receiving
{
      public:
	Receiving(const Receiver &receiver, std::size_t record_size, bool roomy,
	          const std::vector<int> &cpus)
	    : receiver_(receiver), checker_(receiver.header(), record_size), chunk_(1 << 20)
	{
		std::array<int, 2> out{};
		if (pipe2(out.data(), O_CLOEXEC) != 0)
			support::fail("pipe2");
		// A roomy pipe, so that this reader is never what holds a receiver back.
		if (roomy && fcntl(out[1], F_SETPIPE_SZ, 1 << 20) < 0)
			support::fail("F_SETPIPE_SZ");
		pid_ = spawn(receiver.argv, out[1], cpus);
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
		const ssize_t got = read(out_, chunk_.data(), chunk_.size());
		if (got <= 0) {
			open_ = false;
			return false;
		}
		if (receiver_.counts_itself())
			count_text_.append(chunk_.data(), static_cast<std::size_t>(got));
		else
			checker_.feed(chunk_.data(), static_cast<std::size_t>(got));
		return true;
	}

	[[nodiscard]] bool header_read() const
	{
		return receiver_.counts_itself() || checker_.header_read();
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
		int status = 0;
		rusage usage{};
		while (wait4(pid_, &status, 0, &usage) < 0) {
			if (errno != EINTR)
				support::fail("wait4");
		}
		pid_ = -1;
		return usage;
	}

	[[nodiscard]] std::uint64_t delivered() const
	{
		if (receiver_.counts_itself())
			return std::strtoull(count_text_.c_str(), nullptr, 10);
		return checker_.count();
	}

	[[nodiscard]] std::string problem() const
	{
		return receiver_.counts_itself() ? "" : checker_.problem();
	}

      private:
	const Receiver &receiver_;
	pid_t pid_ = -1;
	int out_ = -1;
	bool open_ = true;
	record::Checker checker_;
	std::string count_text_;
	std::vector<char> chunk_;
};

// Waits until the receiver has bound the port and written what it writes
// first: it is then started and idle.
bool wait_ready(Receiving &receiving)
{
	const auto ready_by = clock_type::now() + std::chrono::seconds(10);
	while (!support::socket_state().bound || !receiving.header_read()) {
		if (clock_type::now() > ready_by)
			return false;
		receiving.read_output(1);
	}
	return true;
}

struct Flood {
	double offered = 0; // datagrams/s, all senders together
	bool failed = false;
};

// Runs the scenario's senders to the end, reading the output meanwhile.
Flood send_flood(const Scenario &scenario, const std::vector<int> &cpus, Receiving &receiving)
{
	Flood flood;
	const auto start = clock_type::now();
	std::vector<pid_t> senders;
	for (unsigned k = 0; k < scenario.senders; ++k) {
		std::vector<std::string> words{FLOOD_PATH, std::to_string(k),
		                               std::to_string(scenario.per_sender),
		                               std::to_string(scenario.size)};
		if (scenario.rate > 0)
			words.push_back(std::to_string(scenario.rate));
		senders.push_back(spawn(words, -1, cpus));
	}
	auto finished = clock_type::now();
	const auto stall_from = start + std::chrono::duration<double>(scenario.stall_at);
	const auto stall_to = stall_from + std::chrono::duration<double>(scenario.stall);
	while (!senders.empty()) {
		const auto now = clock_type::now();
		if (now >= stall_from && now < stall_to)
			std::this_thread::sleep_for(std::chrono::milliseconds(2));
		else
			receiving.read_output(2);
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
	return flood;
}

// Lets the receiver empty its queue and write out what it took.
void drain(Receiving &receiving)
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

} // namespace

Trial run_trial(const Receiver &receiver, const Scenario &scenario, const Placement &cpus)
{
	Trial trial;
	Receiving receiving(receiver, scenario.size, scenario.stall == 0, cpus.receiver);
	if (!wait_ready(receiving)) {
		trial.problem = receiver.name + " did not bind port " +
		                std::to_string(facts::port) + " and start";
		return trial;
	}
	// Read before the end: the exit status's own figure would count the
	// driver's pages that the child shared before it ran the receiver.
	trial.idle_rss_kib = support::memory_kib(receiving.pid(), "VmHWM:");
	const Flood flood = send_flood(scenario, cpus.others, receiving);
	trial.offered = flood.offered;
	drain(receiving);
	trial.drops = support::socket_state().drops;
	trial.rss_kib = support::memory_kib(receiving.pid(), "VmHWM:");
	trial.end_rss_kib = support::memory_kib(receiving.pid(), "VmRSS:");
	const rusage usage = receiving.stop();

	const std::uint64_t delivered = receiving.delivered();
	trial.problem = flood.failed ? "a sender failed" : receiving.problem();
	const std::uint64_t sent = scenario.senders * scenario.per_sender;
	trial.delivered = static_cast<double>(delivered) / static_cast<double>(sent);
	trial.cpu_ns =
	    delivered > 0 ? cpu_seconds(usage) * 1e9 / static_cast<double>(delivered) : 0;
	return trial;
}
