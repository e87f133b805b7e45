// One trial: one receiver taking one scenario's flood, measured and checked.
#pragma once

#include "host.hpp"
#include "plan.hpp"

#include <cmath>
#include <cstdint>
#include <string>

struct Trial {
	double delivered = 0;    // share of what was sent, 0 to 1
	double cpu_ns = 0;       // receiver's CPU time per delivered datagram
	double rss_kib = 0;      // receiver's peak resident memory
	double idle_rss_kib = 0; // its peak once started, before the flood
	double end_rss_kib = 0;  // its resident memory once all is written out
	double offered = 0;      // datagrams/s the senders reached, all together
	std::uint64_t drops = 0; // counted by the kernel: the receive queue was full
	// Datagrams sent and not delivered, and where they went: dropped for a
	// full receive queue, arrived while no socket was bound to the port (a
	// receiver restarting on a socket of its own), or lost otherwise (taken
	// or queued by an instance that stopped without writing them).
	double missing = 0;
	double queue_full = 0;
	double no_port = 0;
	double lost_otherwise = 0;
	double restarts = 0; // instances stopped and started again during the flood
	// Microseconds from each send to the reading of its record, over those
	// read in time, where the scenario times them; NaN where it does not, or
	// where none was read in time.
	double latency_p50_us = NAN;
	double latency_p99_us = NAN;
	double latency_max_us = NAN;
	std::string problem; // what was wrong with the output, if anything
};

// Starts the receiver, waits until it has bound the port, floods it, lets it
// write out what it took, then stops it and reads its figures. Where the
// scenario says so, every CPU is held busy during the flood, or the receiver
// is restarted during it and the outputs of all its instances are counted and
// checked as one.
Trial run_trial(const Receiver &receiver, const Scenario &scenario, const Placement &cpus);
