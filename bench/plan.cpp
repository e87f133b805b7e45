#include "plan.hpp"

#include "host.hpp"

#include "support/facts.hpp"
#include "support/record.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>

namespace
{

// The latency's records: a line of a terminal's width, its line break included.
constexpr std::size_t line_size = 80;
// Seconds each rate of the latency is sent for.
constexpr double latency_seconds = 3;

// Small counts at a slow pace, so every receiver must deliver all of it.
std::vector<Scenario> quick_scenarios()
{
	return {
	    {.name = "slow", .per_sender = 2000, .size = 64, .rate = 2000},
	    {.name = "slow-large", .per_sender = 1000, .size = facts::datagram_max, .rate = 2000},
	    {.name = "slow-busy",
	     .senders = 3,
	     .per_sender = 1000,
	     .size = 32,
	     .rate = 1000,
	     .busy = true},
	    // Three restarts; what is queued meanwhile waits in the handed-over
	    // socket, so nothing may go missing.
	    {.name = "slow-restart",
	     .per_sender = 4000,
	     .size = 32,
	     .rate = 2000,
	     .restart_every = 0.5,
	     .handed_only = true},
	    {.name = "slow-latency",
	     .per_sender = 600,
	     .size = line_size,
	     .rate = 2000,
	     .latency = true},
	};
}

// The stall's pace: 1000-byte datagrams at 3000/s, 3 MB/s, which the
// machine sustains with room to spare, so that a loss is the stall's doing.
constexpr double stall_rate = 3000;
constexpr std::size_t stall_size = 1000;
// Seconds of sending before the stall and after it.
constexpr double stall_margin = 1;

std::string seconds_name(double seconds)
{
	std::ostringstream name;
	name << seconds << " s";
	return name.str();
}

// A program that takes the socket from a service manager reads the
// variables that say so, and so holds their names.
bool takes_handed_socket(const std::string &path)
{
	std::ifstream program(path, std::ios::binary);
	const std::string text{std::istreambuf_iterator<char>(program),
	                       std::istreambuf_iterator<char>()};
	return text.find("LISTEN_FDS") != std::string::npos;
}

// What the deep-queued socat asks for.
constexpr int socat_queue_bytes = 4 << 20;

// Whether this process may pass net.core.rmem_max (CAP_NET_ADMIN).
bool can_force_queue()
{
	const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
	const int bytes = socat_queue_bytes;
	const bool forced =
	    fd >= 0 && setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &bytes, sizeof bytes) == 0;
	if (fd >= 0)
		close(fd);
	return forced;
}

// An int as socat's setsockopt options take binary data: x, then each
// byte in the machine's order, in hexadecimal.
std::string socat_bytes(int value)
{
	std::array<unsigned char, sizeof value> bytes{};
	std::memcpy(bytes.data(), &value, sizeof value);
	std::string text = "x";
	for (const unsigned char byte : bytes) {
		constexpr std::string_view digits = "0123456789abcdef";
		text += digits[byte >> 4];
		text += digits[byte & 0xf];
	}
	return text;
}

std::string rate_name(double rate)
{
	return rate > 0 ? std::to_string(static_cast<long>(rate)) + "/s" : "unpaced";
}

// One sender on each CPU the receiver leaves, less one for the driver, which
// reads and checks the output; never fewer than the flood's four.
unsigned saturating_senders(std::size_t spare_cpus)
{
	const std::size_t senders = spare_cpus > 1 ? spare_cpus - 1 : 1;
	return static_cast<unsigned>(std::clamp<std::size_t>(senders, 4, record::max_senders));
}

std::vector<Scenario> full_scenarios(std::size_t spare_cpus)
{
	std::vector<Scenario> scenarios{
	    {.name = "flood", .senders = 4, .per_sender = 200000, .size = 64},
	    // More than one socket takes: even the limit drops, and what tells
	    // receivers apart is how much of the socket's pace each keeps. Long
	    // enough (about 2.5 s here) that a moment of a busy machine does not
	    // make the trial.
	    {.name = "saturate",
	     .senders = saturating_senders(spare_cpus),
	     .per_sender = 500000,
	     .size = 64,
	     .saturating = true},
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
	// Three senders at a steady pace, 60000/s together, while every CPU is
	// held by a spinning process.
	scenarios.push_back({.name = "busy",
	                     .senders = 3,
	                     .per_sender = 60000,
	                     .size = 32,
	                     .rate = 20000,
	                     .busy = true});
	// One sender at a steady pace for 10 s, the receiver restarted every
	// second.
	scenarios.push_back({.name = "restart",
	                     .per_sender = 200000,
	                     .size = 32,
	                     .rate = 20000,
	                     .restart_every = 1});
	// The reader stops mid-stream for longer and longer; even 2 s of data
	// (6 MB) fits the server's backlog.
	for (const double stall : {0.25, 0.5, 1.0, 2.0})
		scenarios.push_back({.name = "stall " + seconds_name(stall),
		                     .per_sender = static_cast<std::uint64_t>(
		                         stall_rate * (stall + 2 * stall_margin)),
		                     .size = stall_size,
		                     .rate = stall_rate,
		                     .stall = stall,
		                     .stall_at = stall_margin});
	// One sender of lines at a low and a high steady rate, each timed to
	// its reading from the output.
	for (const double rate : {1000.0, 20000.0})
		scenarios.push_back(
		    {.name = "latency " + rate_name(rate),
		     .per_sender = static_cast<std::uint64_t>(rate * latency_seconds),
		     .size = line_size,
		     .rate = rate,
		     .latency = true});
	return scenarios;
}

} // namespace

std::vector<Scenario> choose_scenarios(bool quick, const std::string &only, std::size_t spare_cpus)
{
	std::vector<Scenario> scenarios = quick ? quick_scenarios() : full_scenarios(spare_cpus);
	std::erase_if(scenarios, [&](const Scenario &s) { return !s.name.starts_with(only); });
	return scenarios;
}

std::string_view Receiver::header() const
{
	return kind == Kind::server ? std::string_view(facts::start_up) : std::string_view();
}

std::vector<Receiver> choose_receivers(const std::vector<ServerBuild> &servers, bool restarts,
                                       bool saturating)
{
	std::vector<Receiver> receivers;
	for (const auto &server : servers) {
		const bool handed = takes_handed_socket(server.path);
		receivers.push_back({.name = server.name,
		                     .kind = Kind::server,
		                     .argv = {server.path},
		                     .handed = handed});
		if (restarts)
			std::cout << server.name
			          << (handed ? ": takes a handed-over socket\n"
			                     : ": binds its own socket, is handed none\n");
		if (restarts && handed)
			receivers.push_back({.name = server.name + " own socket",
			                     .kind = Kind::server,
			                     .argv = {server.path},
			                     .own_socket_twin = true});
		if (saturating)
			receivers.push_back({.name = server.name + " to a file",
			                     .kind = Kind::server,
			                     .argv = {server.path},
			                     .to_file_twin = true});
		if (&server == &servers.front())
			receivers.push_back({.name = server.name + " without direct write",
			                     .kind = Kind::server,
			                     .argv = {server.path},
			                     .handed = handed,
			                     .no_direct_write_twin = true,
			                     .env = {"LD_PRELOAD=" NO_DIRECT_WRITE_PATH}});
	}
	receivers.push_back(
	    {.name = "limit", .kind = Kind::limit, .argv = {SINK_PATH}, .handed = true});
	if (restarts)
		receivers.push_back({.name = "limit own socket",
		                     .kind = Kind::limit,
		                     .argv = {SINK_PATH},
		                     .own_socket_twin = true});
	if (!on_path("socat")) {
		std::cout << "socat: not installed, skipped\n";
		return receivers;
	}
	// A std::string first: after a literal + a string GCC 12 sees an overlap on
	// 32-bit ARM (-Wrestrict).
	const std::string port = std::string("UDP-RECV:") + std::to_string(facts::port);
	receivers.push_back(
	    {.name = "socat", .kind = Kind::socat, .argv = {"socat", "-u", port, "STDOUT"}});
	// As a user who knows socat would run it: rcvbuf= asks SO_RCVBUF, which
	// the kernel holds to net.core.rmem_max, a setting of the whole machine.
	// Below it, the same queue is forced as root would, so that what is
	// measured is socat with that queue, not the machine's setting.
	const std::string rcvbuf = "rcvbuf=" + std::to_string(socat_queue_bytes);
	std::string address = port + "," + rcvbuf;
	const long ceiling = receive_queue_ceiling();
	std::cout << "socat " << rcvbuf << ": net.core.rmem_max is " << ceiling;
	if (ceiling >= socat_queue_bytes) {
		std::cout << ", a receive queue of " << socat_queue_bytes << " bytes\n";
	} else if (can_force_queue()) {
		const std::string force = "setsockopt-listen=" + std::to_string(SOL_SOCKET) + ":" +
		                          std::to_string(SO_RCVBUFFORCE) + ":" +
		                          socat_bytes(socat_queue_bytes);
		address += "," + force;
		std::cout << ", below it: " << force << " too (SO_RCVBUFFORCE), "
		          << socat_queue_bytes << " bytes\n";
	} else {
		std::cout << ", a receive queue of " << ceiling
		          << " bytes (SO_RCVBUFFORCE refused)\n";
	}
	receivers.push_back({.name = "socat " + rcvbuf,
	                     .kind = Kind::socat,
	                     .argv = {"socat", "-u", address, "STDOUT"}});
	return receivers;
}

bool takes_part(const Scenario &scenario, const Receiver &receiver)
{
	if (receiver.own_socket_twin && scenario.restart_every == 0)
		return false;
	if (receiver.to_file_twin)
		return scenario.saturating;
	if (scenario.handed_only && !receiver.handed)
		return false;
	return (scenario.stall == 0 && !scenario.latency) || receiver.kind != Kind::limit;
}

bool hands_socket(const Scenario &scenario, const Receiver &receiver)
{
	return scenario.restart_every > 0 && receiver.handed;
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
