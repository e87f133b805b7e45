// Floods UDP port 50001 and measures what each receiver delivers: the server,
// a sink that only counts (the limit of one default socket), and socat.
//
//   echo_zer_udp_bench [--quick] [--rounds N] [--server PATH] [--out DIR] [--only NAME]
//                      [--each]
//
// --only keeps the scenarios whose names begin with NAME; --each prints every
// trial as it ends.
#include "record.hpp"
#include "support/facts.hpp"
#include "support/private_network.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace
{

using clock_type = std::chrono::steady_clock;

struct Receiver {
	std::string name;
	std::vector<std::string> argv;
	bool counts_itself; // prints its count instead of writing payloads
	std::string header; // written before the payloads
};

struct Scenario {
	std::string name;
	unsigned senders;
	std::uint64_t per_sender;
	std::size_t size;
	double rate; // per sender, datagrams/s; 0: unpaced
};

struct Trial {
	double delivered = 0;    // share of what was sent, 0 to 1
	double cpu_ns = 0;       // receiver's CPU time per delivered datagram
	double rss_kib = 0;      // receiver's peak resident memory
	double offered = 0;      // datagrams/s the senders reached, all together
	std::uint64_t drops = 0; // counted by the kernel on the socket
	std::string problem;     // what was wrong with the output, if anything
};

[[noreturn]] void die(const std::string &what)
{
	std::cerr << "bench: " << what << ": " << std::strerror(errno) << "\n";
	std::exit(1);
}

// Checks a receiver's output as it streams in: the header, then whole
// records in each sender's order, none twice.
class Checker
{
      public:
	Checker(std::string header, std::size_t size) : header_(std::move(header)), size_(size)
	{
		next_.fill(0);
	}

	void feed(const char *data, std::size_t length)
	{
		while (length > 0 && matched_ < header_.size()) {
			if (*data != header_[matched_])
				fault("the output does not begin with the expected text");
			++matched_;
			++data;
			--length;
		}
		if (!partial_.empty()) {
			const std::size_t take = std::min(length, size_ - partial_.size());
			partial_.append(data, take);
			data += take;
			length -= take;
			if (partial_.size() == size_) {
				check(partial_.data());
				partial_.clear();
			}
		}
		while (length >= size_) {
			check(data);
			data += size_;
			length -= size_;
		}
		partial_.append(data, length);
	}

	[[nodiscard]] std::uint64_t count() const
	{
		return count_;
	}
	[[nodiscard]] std::string problem() const
	{
		if (!problem_.empty())
			return problem_;
		if (matched_ < header_.size())
			return "the output ended inside the header";
		if (!partial_.empty())
			return "the output ended inside a datagram";
		return "";
	}

      private:
	void fault(const std::string &what)
	{
		if (problem_.empty())
			problem_ = what + " (after " + std::to_string(count_) + " datagrams)";
	}

	void check(const char *at)
	{
		const auto parsed = record::parse(at, size_);
		if (!parsed.ok) {
			fault("malformed datagram in the output");
			return;
		}
		auto &next = next_[parsed.sender];
		if (parsed.seq < next)
			fault("datagram repeated or out of order");
		next = parsed.seq + 1;
		++count_;
	}

	std::string header_;
	std::size_t size_;
	std::size_t matched_ = 0;
	std::string partial_;
	std::array<std::uint64_t, record::max_senders> next_{};
	std::uint64_t count_ = 0;
	std::string problem_;
};

// The kernel's view of the socket bound to port 50001 in this namespace.
struct SocketState {
	bool bound = false;
	std::uint64_t queued = 0; // bytes waiting in the receive queue
	std::uint64_t drops = 0;
};

SocketState socket_state()
{
	SocketState state;
	std::ifstream table("/proc/net/udp");
	std::string line;
	std::getline(table, line); // column names
	while (std::getline(table, line)) {
		std::istringstream fields(line);
		std::string slot;
		std::string local;
		std::string remote;
		std::string st;
		std::string queues;
		fields >> slot >> local >> remote >> st >> queues;
		if (local.size() < 5 || local.substr(local.size() - 5) != ":C351")
			continue;
		state.bound = true;
		state.queued = std::stoull(queues.substr(queues.find(':') + 1), nullptr, 16);
		std::string field;
		std::string last;
		while (fields >> field)
			last = field;
		state.drops = std::stoull(last);
	}
	return state;
}

double peak_rss_kib(pid_t pid)
{
	std::ifstream status("/proc/" + std::to_string(pid) + "/status");
	for (std::string line; std::getline(status, line);) {
		if (line.rfind("VmHWM:", 0) == 0)
			return std::strtod(line.c_str() + 6, nullptr);
	}
	return NAN;
}

// The CPUs this process may use. The receiver gets the first to itself, so
// that no sender or reader is scheduled in its way and the figures measure
// the receiver rather than the scheduler; the rest share the others.
std::vector<int> usable_cpus()
{
	cpu_set_t set;
	CPU_ZERO(&set);
	std::vector<int> cpus;
	if (sched_getaffinity(0, sizeof set, &set) == 0) {
		for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
			if (CPU_ISSET(cpu, &set))
				cpus.push_back(cpu);
		}
	}
	return cpus;
}

void pin(pid_t pid, const std::vector<int> &cpus)
{
	if (cpus.empty())
		return;
	cpu_set_t set;
	CPU_ZERO(&set);
	for (const int cpu : cpus)
		CPU_SET(cpu, &set);
	sched_setaffinity(pid, sizeof set, &set);
}

struct Placement {
	std::vector<int> receiver;
	std::vector<int> others;
};

Placement place()
{
	const std::vector<int> cpus = usable_cpus();
	if (cpus.size() < 2)
		return {};
	return {{cpus.front()}, {cpus.begin() + 1, cpus.end()}};
}

pid_t spawn(const std::vector<std::string> &words, int out_fd, const std::vector<int> &cpus)
{
	std::vector<char *> argv;
	argv.reserve(words.size() + 1);
	for (const auto &word : words)
		argv.push_back(const_cast<char *>(word.c_str()));
	argv.push_back(nullptr);
	const pid_t pid = fork();
	if (pid < 0)
		die("fork");
	if (pid == 0) {
		pin(0, cpus);
		const int null_fd = open("/dev/null", O_RDWR);
		dup2(null_fd, STDIN_FILENO);
		dup2(out_fd >= 0 ? out_fd : null_fd, STDOUT_FILENO);
		execvp(argv[0], argv.data());
		std::perror(argv[0]);
		_exit(127);
	}
	return pid;
}

double seconds(clock_type::duration d)
{
	return std::chrono::duration<double>(d).count();
}

Trial run(const Receiver &receiver, const Scenario &scenario, const Placement &cpus)
{
	std::array<int, 2> out{};
	if (pipe2(out.data(), O_CLOEXEC) != 0)
		die("pipe2");
	// A roomy pipe, so that this reader is never what holds a receiver back.
	fcntl(out[1], F_SETPIPE_SZ, 1 << 20);
	const pid_t pid = spawn(receiver.argv, out[1], cpus.receiver);
	close(out[1]);

	Checker checker(receiver.header, scenario.size);
	std::string count_text;
	std::vector<char> chunk(1 << 20);
	bool open = true;
	// Reads what is there, waiting at most `ms`; false once nothing came.
	auto read_output = [&](int ms) {
		pollfd readable{out[0], POLLIN, 0};
		if (!open || poll(&readable, 1, ms) <= 0)
			return false;
		const ssize_t got = read(out[0], chunk.data(), chunk.size());
		if (got <= 0) {
			open = false;
			return false;
		}
		if (receiver.counts_itself)
			count_text.append(chunk.data(), static_cast<std::size_t>(got));
		else
			checker.feed(chunk.data(), static_cast<std::size_t>(got));
		return true;
	};

	Trial trial;
	const auto bound_by = clock_type::now() + std::chrono::seconds(10);
	while (!socket_state().bound) {
		if (clock_type::now() > bound_by) {
			kill(pid, SIGKILL);
			waitpid(pid, nullptr, 0);
			close(out[0]);
			trial.problem = receiver.name + " did not bind port 50001";
			return trial;
		}
		read_output(1);
	}

	const auto start = clock_type::now();
	std::vector<pid_t> senders;
	for (unsigned k = 0; k < scenario.senders; ++k) {
		std::vector<std::string> words{FLOOD_PATH, std::to_string(k),
		                               std::to_string(scenario.per_sender),
		                               std::to_string(scenario.size)};
		if (scenario.rate > 0)
			words.push_back(std::to_string(scenario.rate));
		senders.push_back(spawn(words, -1, cpus.others));
	}
	auto finished = clock_type::now();
	while (!senders.empty()) {
		read_output(2);
		for (auto it = senders.begin(); it != senders.end();) {
			int status = 0;
			if (waitpid(*it, &status, WNOHANG) == *it) {
				if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
					trial.problem = "a sender failed";
				finished = clock_type::now();
				it = senders.erase(it);
			} else {
				++it;
			}
		}
	}
	const std::uint64_t sent = scenario.senders * scenario.per_sender;
	trial.offered = static_cast<double>(sent) / seconds(finished - start);

	// Let the receiver empty its queue and write out what it took.
	const auto drained_by = clock_type::now() + std::chrono::seconds(20);
	for (;;) {
		const bool got_output = read_output(20);
		if (!got_output && socket_state().queued == 0)
			break;
		if (clock_type::now() > drained_by)
			break;
	}
	trial.drops = socket_state().drops;
	// Read before the end: the exit status's own figure would count the
	// driver's pages that the child shared before it ran the receiver.
	trial.rss_kib = peak_rss_kib(pid);

	kill(pid, SIGTERM);
	while (read_output(1000)) {
	}
	int status = 0;
	rusage usage{};
	wait4(pid, &status, 0, &usage);
	close(out[0]);

	const std::uint64_t delivered = receiver.counts_itself
	                                    ? std::strtoull(count_text.c_str(), nullptr, 10)
	                                    : checker.count();
	if (trial.problem.empty() && !receiver.counts_itself)
		trial.problem = checker.problem();
	const double cpu =
	    static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
	    static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
	trial.delivered = static_cast<double>(delivered) / static_cast<double>(sent);
	trial.cpu_ns = delivered > 0 ? cpu * 1e9 / static_cast<double>(delivered) : 0;
	return trial;
}

double median(std::vector<double> values)
{
	if (values.empty())
		return NAN;
	std::sort(values.begin(), values.end());
	const std::size_t mid = values.size() / 2;
	return values.size() % 2 == 1 ? values[mid] : (values[mid - 1] + values[mid]) / 2;
}

bool on_path(const std::string &program)
{
	const char *path = std::getenv("PATH");
	std::istringstream dirs(path != nullptr ? path : "/usr/bin:/bin");
	for (std::string dir; std::getline(dirs, dir, ':');) {
		dir += "/";
		dir += program;
		if (access(dir.c_str(), X_OK) == 0)
			return true;
	}
	return false;
}

std::string fixed(double value, int decimals)
{
	std::ostringstream text;
	text.setf(std::ios::fixed);
	text.precision(decimals);
	text << value;
	return text.str();
}

std::string rate_name(double rate)
{
	return rate > 0 ? std::to_string(static_cast<long>(rate)) + "/s" : "unpaced";
}

} // namespace

int main(int argc, char **argv)
{
	bool quick = false;
	int rounds = 5;
	std::string server = SERVER_PATH;
	std::string out_dir = ".";
	std::string only;
	bool each = false;
	for (int i = 1; i < argc; ++i) {
		const std::string arg = argv[i];
		if (arg == "--quick")
			quick = true;
		else if (arg == "--rounds" && i + 1 < argc)
			rounds = static_cast<int>(std::strtol(argv[++i], nullptr, 10));
		else if (arg == "--server" && i + 1 < argc)
			server = argv[++i];
		else if (arg == "--out" && i + 1 < argc)
			out_dir = argv[++i];
		else if (arg == "--each")
			each = true;
		else if (arg == "--only" && i + 1 < argc)
			only = argv[++i];
		else {
			std::cerr
			    << "usage: echo_zer_udp_bench [--quick] [--rounds N] [--server PATH] "
			       "[--out DIR] [--only NAME] [--each]\n";
			return 2;
		}
	}
	if (rounds < 1)
		rounds = 1;

	if (support::enter_private_network())
		std::cout << "network: a private namespace of the benchmark's own\n";
	else
		std::cout << "network: the host's loopback (no private namespace could be made); "
		             "port 50001 must be free\n";

	std::vector<Receiver> receivers{
	    {"server", {server}, false, facts::start_up},
	    {"limit", {SINK_PATH}, true, ""},
	};
	if (on_path("socat"))
		receivers.push_back(
		    {"socat", {"socat", "-u", "UDP-RECV:50001", "STDOUT"}, false, ""});
	else
		std::cout << "socat: not installed, skipped\n";

	std::vector<Scenario> scenarios;
	std::vector<double> sweep_rates;
	if (quick) {
		rounds = 1;
		scenarios = {{"slow", 1, 2000, 64, 2000}, {"slow-large", 1, 1000, 1024, 2000}};
	} else {
		scenarios = {{"flood", 4, 200000, 64, 0},
		             {"paced", 1, 200000, 64, 100000},
		             {"large", 1, 100000, 1024, 0}};
		sweep_rates = {25000, 50000, 100000, 200000, 400000, 0};
		for (const double rate : sweep_rates)
			scenarios.push_back({"sweep " + rate_name(rate), 1, 50000, 64, rate});
	}

	if (!only.empty()) {
		std::erase_if(scenarios,
		              [&](const Scenario &s) { return s.name.rfind(only, 0) != 0; });
		std::erase_if(sweep_rates, [&](double rate) {
			return ("sweep " + rate_name(rate)).rfind(only, 0) != 0;
		});
	}

	const Placement cpus = place();
	pin(0, cpus.others);
	std::cout << "rounds: " << rounds << ", cores: " << std::thread::hardware_concurrency()
	          << (cpus.receiver.empty()
	                  ? ", receiver not pinned"
	                  : ", receiver pinned to CPU " + std::to_string(cpus.receiver.front()))
	          << "\n";
	std::map<std::string, std::map<std::string, std::vector<Trial>>> results;
	bool faulty = false;
	for (int round = 0; round < rounds; ++round) {
		for (const auto &scenario : scenarios) {
			// Take the receivers in a different order each round.
			for (std::size_t k = 0; k < receivers.size(); ++k) {
				const auto &receiver =
				    receivers[(k + static_cast<std::size_t>(round)) %
				              receivers.size()];
				const Trial trial = run(receiver, scenario, cpus);
				if (!trial.problem.empty()) {
					std::cout << "FAULT: " << receiver.name << ", "
					          << scenario.name << ": " << trial.problem << "\n";
					faulty = true;
				}
				if (each)
					std::cout << scenario.name << " " << receiver.name << ": "
					          << fixed(100 * trial.delivered, 2) << "% of "
					          << fixed(trial.offered, 0) << "/s, "
					          << fixed(trial.cpu_ns, 0) << " ns, "
					          << trial.drops << " dropped\n";
				results[scenario.name][receiver.name].push_back(trial);
			}
		}
		std::cout << "round " << round + 1 << " of " << rounds << " done\n" << std::flush;
	}

	auto med = [&](const std::string &scenario, const std::string &receiver, auto field) {
		std::vector<double> values;
		for (const auto &trial : results[scenario][receiver])
			values.push_back(field(trial));
		return median(values);
	};
	auto delivered = [](const Trial &t) { return t.delivered; };
	auto cpu = [](const Trial &t) { return t.cpu_ns; };
	auto rss = [](const Trial &t) { return t.rss_kib; };
	auto offered = [](const Trial &t) { return t.offered; };

	std::ostringstream table;
	table << "\n| scenario | receiver | offered (datagrams/s) | delivered | CPU ns/datagram | "
	         "peak RSS "
	         "KiB |\n|---|---|---:|---:|---:|---:|\n";
	for (const auto &scenario : scenarios) {
		for (const auto &receiver : receivers) {
			const auto &n = scenario.name;
			table << "| " << n << " | " << receiver.name << " | "
			      << fixed(med(n, receiver.name, offered), 0) << " | "
			      << fixed(100 * med(n, receiver.name, delivered), 2) << "% | "
			      << fixed(med(n, receiver.name, cpu), 0) << " | "
			      << fixed(med(n, receiver.name, rss), 0) << " |\n";
		}
	}
	const bool have_socat = receivers.size() == 3;
	table << "\n| scenario | delivered server/limit | delivered server/socat | CPU "
	         "server/limit |\n"
	         "|---|---:|---:|---:|\n";
	for (const auto &scenario : scenarios) {
		const auto &n = scenario.name;
		table << "| " << n << " | "
		      << fixed(med(n, "server", delivered) / med(n, "limit", delivered), 3) << " | "
		      << (have_socat
		              ? fixed(med(n, "server", delivered) / med(n, "socat", delivered), 2)
		              : "-")
		      << " | " << fixed(med(n, "server", cpu) / med(n, "limit", cpu), 2) << " |\n";
	}
	std::cout << table.str();

	mkdir(out_dir.c_str(), 0755);
	std::ofstream(out_dir + "/results.md") << table.str();

	if (quick) {
		// At this pace every receiver must deliver everything, exactly.
		for (const auto &scenario : scenarios) {
			for (const auto &receiver : receivers) {
				if (med(scenario.name, receiver.name, delivered) != 1.0) {
					std::cout << "FAULT: " << receiver.name << " delivered "
					          << fixed(100 * med(scenario.name, receiver.name,
					                             delivered),
					                   3)
					          << "% in " << scenario.name << "\n";
					faulty = true;
				}
			}
		}
		std::cout << (faulty ? "quick check FAILED\n"
		                     : "quick check passed: counts exact\n");
		return faulty ? 1 : 0;
	}

	if (sweep_rates.empty())
		return faulty ? 1 : 0;

	// The sweep, drawn as delivered share against offered rate.
	const std::string data = out_dir + "/sweep.dat";
	{
		// One block per receiver, each against the rate its senders reached.
		std::ofstream dat(data);
		for (const auto &receiver : receivers) {
			std::vector<std::pair<double, double>> points;
			for (const double rate : sweep_rates) {
				const std::string n = "sweep " + rate_name(rate);
				points.emplace_back(med(n, receiver.name, offered),
				                    100 * med(n, receiver.name, delivered));
			}
			std::sort(points.begin(), points.end());
			dat << "# " << receiver.name << ": offered delivered%\n";
			for (const auto &[rate, share] : points)
				dat << fixed(rate, 0) << " " << fixed(share, 3) << "\n";
			dat << "\n\n";
		}
	}
	if (on_path("gnuplot")) {
		std::ostringstream plot;
		plot << "set terminal svg size 800,480 font 'sans,13' background '#ffffff'\n"
		     << "set output '" << out_dir << "/sweep.svg'\n"
		     << "set title 'One sender of 64-byte datagrams on loopback'\n"
		     << "set xlabel 'offered rate (datagrams/s)'\nset ylabel 'delivered (%)'\n"
		     << "set logscale x\nset yrange [0:105]\nset grid\nset key bottom left\n"
		     << "set format x '%.0s%c'\nplot ";
		for (std::size_t k = 0; k < receivers.size(); ++k)
			plot << (k > 0 ? ", " : "") << "'" << data << "' index " << k
			     << " using 1:2 with linespoints lw 2 title '" << receivers[k].name
			     << "'";
		plot << "\n";
		FILE *gnuplot = popen("gnuplot", "w");
		if (gnuplot != nullptr) {
			(void)std::fputs(plot.str().c_str(), gnuplot);
			if (pclose(gnuplot) == 0)
				std::cout << "\npicture: " << out_dir << "/sweep.svg\n";
		}
	} else {
		std::cout << "gnuplot: not installed, no picture\n";
	}
	return faulty ? 1 : 0;
}
