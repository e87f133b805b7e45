#include "plan.hpp"

#include "host.hpp"

#include "support/facts.hpp"

#include <iostream>

namespace
{

// Small counts at a slow pace, so every receiver must deliver all of it.
std::vector<Scenario> quick_scenarios()
{
	return {
	    {.name = "slow", .per_sender = 2000, .size = 64, .rate = 2000},
	    {.name = "slow-large", .per_sender = 1000, .size = facts::datagram_max, .rate = 2000},
	};
}

std::string rate_name(double rate)
{
	return rate > 0 ? std::to_string(static_cast<long>(rate)) + "/s" : "unpaced";
}

std::vector<Scenario> full_scenarios()
{
	std::vector<Scenario> scenarios{
	    {.name = "flood", .senders = 4, .per_sender = 200000, .size = 64},
	    {.name = "paced", .per_sender = 200000, .size = 64, .rate = 100000},
	    {.name = "large", .per_sender = 100000, .size = facts::datagram_max},
	};
	// One sender at rising rates, up to as fast as it can go.
	for (const double rate : {25000.0, 50000.0, 100000.0, 200000.0, 400000.0, 0.0})
		scenarios.push_back({.name = "sweep " + rate_name(rate),
		                     .per_sender = 50000,
		                     .size = 64,
		                     .rate = rate,
		                     .sweep_point = true});
	return scenarios;
}

} // namespace

std::vector<Scenario> choose_scenarios(bool quick, const std::string &only)
{
	std::vector<Scenario> scenarios = quick ? quick_scenarios() : full_scenarios();
	std::erase_if(scenarios, [&](const Scenario &s) { return !s.name.starts_with(only); });
	return scenarios;
}

std::string_view Receiver::header() const
{
	return kind == Kind::server ? std::string_view(facts::start_up) : std::string_view();
}

std::vector<Receiver> choose_receivers(const std::vector<ServerBuild> &servers)
{
	std::vector<Receiver> receivers;
	receivers.reserve(servers.size() + 2);
	for (const auto &server : servers)
		receivers.push_back({server.name, Kind::server, {server.path}});
	receivers.push_back({"limit", Kind::limit, {SINK_PATH}});
	if (on_path("socat"))
		receivers.push_back(
		    {"socat",
		     Kind::socat,
		     {"socat", "-u", "UDP-RECV:" + std::to_string(facts::port), "STDOUT"}});
	else
		std::cout << "socat: not installed, skipped\n";
	return receivers;
}

std::vector<std::size_t> of_kind(const std::vector<Receiver> &receivers, Kind kind)
{
	std::vector<std::size_t> found;
	for (std::size_t k = 0; k < receivers.size(); ++k) {
		if (receivers[k].kind == kind)
			found.push_back(k);
	}
	return found;
}
