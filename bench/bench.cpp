// Floods the server's UDP port and measures what each receiver delivers: the
// server, a sink that only counts (the limit of one such socket), and socat.
//
//   echo_zer_udp_bench [--quick] [--rounds N] [--server [NAME=]PATH]... [--out DIR]
//                      [--only NAME] [--each]
//
// --server may be given more than once, to measure builds side by side; each
// is shown as NAME (by default "server", then "server2" and on). --only keeps
// the scenarios whose names begin with NAME; --each prints every trial as it
// ends. The tables land in DIR, by default bench-results in the build tree.
#include "host.hpp"
#include "plan.hpp"
#include "report.hpp"
#include "results.hpp"
#include "trial.hpp"

#include "support/facts.hpp"
#include "support/fail.hpp"
#include "support/private_network.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <thread>

namespace
{

struct Options {
	bool quick = false;
	int rounds = 5;
	std::vector<ServerBuild> servers;
	std::string out_dir = BENCH_RESULTS_DIR;
	std::string only;
	bool each = false;
};

[[noreturn]] void usage()
{
	std::cerr << "usage: echo_zer_udp_bench [--quick] [--rounds N] [--server [NAME=]PATH]... "
	             "[--out DIR] [--only NAME] [--each]\n";
	std::exit(2);
}

// A whole number of rounds, 1 to 1000 (a day's run at the most).
int rounds_number(const char *text)
{
	char *end = nullptr;
	const long value = std::strtol(text, &end, 10);
	if (end == text || *end != '\0' || value < 1 || value > 1000)
		usage();
	return static_cast<int>(value);
}

// NAME=PATH, or a bare PATH named after its place among the servers.
ServerBuild server_build(const std::string &arg, std::size_t place)
{
	const auto equals = arg.find('=');
	if (equals != std::string::npos && equals > 0 && arg.find('/') > equals)
		return {arg.substr(0, equals), arg.substr(equals + 1)};
	return {place == 0 ? "server" : "server" + std::to_string(place + 1), arg};
}

Options parse_options(int argc, char **argv)
{
	Options options;
	for (int i = 1; i < argc; ++i) {
		const std::string arg = argv[i];
		const bool has_value = i + 1 < argc;
		if (arg == "--quick")
			options.quick = true;
		else if (arg == "--each")
			options.each = true;
		else if (arg == "--rounds" && has_value)
			options.rounds = rounds_number(argv[++i]);
		else if (arg == "--server" && has_value)
			options.servers.push_back(server_build(argv[++i], options.servers.size()));
		else if (arg == "--out" && has_value)
			options.out_dir = argv[++i];
		else if (arg == "--only" && has_value)
			options.only = argv[++i];
		else
			usage();
	}
	if (options.servers.empty())
		options.servers.push_back({"server", SERVER_PATH});
	for (std::size_t k = 0; k < options.servers.size(); ++k) {
		for (std::size_t j = 0; j < k; ++j) {
			if (options.servers[j].name == options.servers[k].name) {
				std::cerr << "echo_zer_udp_bench: two servers named "
				          << options.servers[k].name << "\n";
				std::exit(2);
			}
		}
	}
	if (options.quick)
		options.rounds = 1;
	return options;
}

void enter_network()
{
	if (support::enter_private_network())
		std::cout << "network: a private namespace of the benchmark's own\n";
	else
		std::cout << "network: the host's loopback (no private namespace could be made); "
		             "port "
		          << facts::port << " must be free\n";
}

std::string placement_text(const Placement &cpus)
{
	if (cpus.receiver.empty())
		return "receiver not pinned";
	std::string text = "receiver pinned to CPU";
	text += cpus.receiver.size() > 1 ? "s " : " ";
	for (std::size_t k = 0; k < cpus.receiver.size(); ++k) {
		if (k > 0)
			text += ',';
		text += std::to_string(cpus.receiver[k]);
	}
	return text;
}

void print_trial(const Scenario &scenario, const Receiver &receiver, const Trial &trial)
{
	std::cout << scenario.name << " " << receiver.name << ": "
	          << fixed(100 * trial.delivered, 2) << "% of " << fixed(trial.offered, 0) << "/s, "
	          << fixed(trial.cpu_ns, 0) << " ns, " << trial.drops << " dropped";
	if (scenario.restart_every > 0)
		std::cout << ", " << trial.restarts << " restarts, " << trial.no_port
		          << " with no socket bound";
	if (scenario.latency && std::isnan(trial.latency_p50_us))
		std::cout << ", none read in time";
	else if (scenario.latency)
		std::cout << ", " << fixed(trial.latency_p50_us, 0) << "/"
		          << fixed(trial.latency_p99_us, 0) << "/" << fixed(trial.latency_max_us, 0)
		          << " us p50/p99/max in time";
	std::cout << "\n";
}

// Every scenario with every receiver, round after round; false when any trial
// found a fault.
bool run_rounds(const Options &options, const std::vector<Scenario> &scenarios,
                const std::vector<Receiver> &receivers, const Placement &cpus, Results &results)
{
	bool sound = true;
	for (int round = 0; round < options.rounds; ++round) {
		for (std::size_t s = 0; s < scenarios.size(); ++s) {
			// Take the receivers in a different order each round.
			for (std::size_t k = 0; k < receivers.size(); ++k) {
				const std::size_t r =
				    (k + static_cast<std::size_t>(round)) % receivers.size();
				if (!takes_part(scenarios[s], receivers[r]))
					continue;
				Trial trial = run_trial(receivers[r], scenarios[s], cpus);
				if (!trial.problem.empty()) {
					std::cout << "FAULT: " << receivers[r].name << ", "
					          << scenarios[s].name << ": " << trial.problem
					          << "\n";
					sound = false;
				}
				if (options.each)
					print_trial(scenarios[s], receivers[r], trial);
				results.add(s, r, std::move(trial));
			}
		}
		std::cout << "round " << round + 1 << " of " << options.rounds << " done\n"
		          << std::flush;
	}
	return sound;
}

void save(const std::string &out_dir, const std::string &name, const std::string &text)
{
	std::error_code error;
	std::filesystem::create_directories(out_dir, error);
	const std::string path = out_dir + "/" + name;
	std::ofstream file(path);
	file << text;
	file.close();
	if (error || !file)
		support::fail(path.c_str());
}

} // namespace

int main(int argc, char **argv)
{
	const Options options = parse_options(argc, argv);
	enter_network();
	const Placement cpus = place();
	const std::vector<Scenario> scenarios =
	    choose_scenarios(options.quick, options.only, cpus.others.size());
	const bool restarts = std::any_of(scenarios.begin(), scenarios.end(),
	                                  [](const Scenario &s) { return s.restart_every > 0; });
	const auto saturating = std::find_if(scenarios.begin(), scenarios.end(),
	                                     [](const Scenario &s) { return s.saturating; });
	const std::vector<Receiver> receivers =
	    choose_receivers(options.servers, restarts, saturating != scenarios.end());

	pin(0, cpus.others);
	std::cout << "rounds: " << options.rounds
	          << ", cores: " << std::thread::hardware_concurrency() << ", "
	          << placement_text(cpus) << "\n";
	if (saturating != scenarios.end())
		std::cout << saturating->name << ": " << saturating->senders << " senders ("
		          << cpus.others.size()
		          << " CPUs beyond the receiver's, one kept for the driver; four at the "
		             "least)\n";

	Results results(scenarios.size(), receivers.size());
	// Another user of the machine may change it; socat's rcvbuf= is held to it.
	const long ceiling = receive_queue_ceiling();
	const bool sound = run_rounds(options, scenarios, receivers, cpus, results);
	if (receive_queue_ceiling() != ceiling)
		std::cout << "net.core.rmem_max changed during the run, from " << ceiling << " to "
		          << receive_queue_ceiling() << ": rcvbuf= got different queues\n";

	const std::string table = tables(scenarios, receivers, results);
	std::cout << table;
	save(options.out_dir, "results.md", table);

	if (options.quick) {
		const bool passed = counts_exact(scenarios, receivers, results) && sound;
		std::cout << (passed ? "quick check passed: counts exact\n"
		                     : "quick check FAILED\n");
		return passed ? 0 : 1;
	}
	draw_pictures(options.out_dir, scenarios, receivers, results);
	return sound ? 0 : 1;
}
