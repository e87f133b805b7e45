// One trial: one receiver taking one scenario's flood, measured and checked.
#pragma once

#include "host.hpp"
#include "plan.hpp"

#include <cstdint>
#include <string>

struct Trial {
	double delivered = 0;    // share of what was sent, 0 to 1
	double cpu_ns = 0;       // receiver's CPU time per delivered datagram
	double rss_kib = 0;      // receiver's peak resident memory
	double idle_rss_kib = 0; // its peak once started, before the flood
	double end_rss_kib = 0;  // its resident memory once all is written out
	double offered = 0;      // datagrams/s the senders reached, all together
	std::uint64_t drops = 0; // counted by the kernel on the socket
	std::string problem;     // what was wrong with the output, if anything
};

// Starts the receiver, waits until it has bound the port, floods it, lets it
// write out what it took, then stops it and reads its figures.
Trial run_trial(const Receiver &receiver, const Scenario &scenario, const Placement &cpus);
