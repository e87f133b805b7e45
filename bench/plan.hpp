// What is measured: the scenarios, each one flood, and the receivers that
// take it in turn.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

struct Scenario {
	std::string name;
	unsigned senders = 1;
	std::uint64_t per_sender = 0;
	std::size_t size = 64;    // bytes per datagram
	double rate = 0;          // per sender, datagrams/s; 0: unpaced
	bool sweep_point = false; // drawn in the sweep, against the rate reached
	// Seconds the driver stops reading the receiver's output, from `stall_at`
	// seconds into the flood; the output is then a pipe of the system's
	// default size, as a pager or a stopped reader would leave it. 0: the
	// driver reads all along, from a roomy pipe.
	double stall = 0;
	double stall_at = 0;
	// Every usable CPU held by a spinning process of the receiver's own
	// priority while the senders run.
	bool busy = false;
	// Seconds between restarts of the receiver while the senders run: each
	// instance is stopped with SIGTERM and waited for, and the next started.
	// 0: no restart.
	double restart_every = 0;
	// Only the receivers handed the socket take part: they alone can
	// deliver everything across restarts.
	bool handed_only = false;
	// Senders enough to overrun the socket itself; the servers' twins that
	// write to a file take part too, to show whether reading bounds them.
	bool saturating = false;
	// Each datagram timed from just before its send to the driver's reading
	// of its record from the receiver's output; one not read within a second
	// of the last send counts as not delivered.
	bool latency = false;
};

// The quick scenarios, slow enough for every count to be exact, or the full
// set; only those whose names begin with `only`, when it is not empty.
// `spare_cpus` are those left to the senders and the driver.
std::vector<Scenario> choose_scenarios(bool quick, const std::string &only, std::size_t spare_cpus);

enum class Kind {
	server, // a build of the server, its output checked record by record
	limit,  // the sink: the same socket, received the same way, nothing written
	socat,  // a general-purpose tool doing the same job
};

struct Receiver {
	std::string name;
	Kind kind;
	std::vector<std::string> argv;
	// Takes the socket a service manager hands over. Where the receiver
	// restarts, the driver then holds the port's socket and hands it to
	// each instance; everywhere else, and for the others, every instance
	// binds its own.
	bool handed = false;
	// The same program binding its own socket where it restarts, beside its
	// handed-over self; it takes part in nothing else.
	bool own_socket_twin = false;
	// The same server, its output spliced into a file in memory as it comes
	// and checked once it has stopped, so that the driver's reading cannot
	// hold it back; it takes part only where the socket is overrun.
	bool to_file_twin = false;
	// The same server with pwritev2's RWF_NOWAIT refused, as on a kernel
	// whose pipes lack it: every payload goes through the writing thread.
	bool no_direct_write_twin = false;
	// Added to the environment the receiver runs in.
	std::vector<std::string> env{};

	// The sink prints its own count; the others write what they receive.
	[[nodiscard]] bool counts_itself() const
	{
		return kind == Kind::limit;
	}
	// What the receiver writes before the first payload.
	[[nodiscard]] std::string_view header() const;
};

// A build of the server to measure, under the name the tables show.
struct ServerBuild {
	std::string name;
	std::string path;
};

// The servers in the order given, then the limit, then socat as it comes and
// socat with a deep receive queue when it is installed (a line says so when
// it is not). Where `restarts`, each server that takes a handed-over socket
// (a line says which) has its own-socket twin; where `saturating`, each has
// its twin that writes to a file. The first also has its twin without the
// direct write, everywhere.
std::vector<Receiver> choose_receivers(const std::vector<ServerBuild> &servers, bool restarts,
                                       bool saturating);

// Whether the receiver takes part in the scenario: the limit writes nothing,
// so a reader that stops cannot hold it back, and it has no stall, and no
// record of it arrives to be timed.
bool takes_part(const Scenario &scenario, const Receiver &receiver);

// Whether the driver hands the receiver the port's socket in the scenario.
bool hands_socket(const Scenario &scenario, const Receiver &receiver);

// The receivers of one kind, by their place in `receivers`.
std::vector<std::size_t> of_kind(const std::vector<Receiver> &receivers, Kind kind);
