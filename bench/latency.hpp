// How long each datagram took from its sender to the receiver's output: the
// sender stamps each send (flood --stamps), the driver notes when it read
// each record, both on CLOCK_MONOTONIC.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace bench
{

std::uint64_t monotonic_ns();

// Each sender's send times, by sequence number.
using SendTimes = std::vector<std::vector<std::uint64_t>>;

// Reads the send times a sender wrote to `fd` (8 bytes each, in the order
// sent) from its start.
std::vector<std::uint64_t> read_send_times(int fd);

// One trial's latency, over the records read by the deadline; those read
// later, or never, are not in it.
struct Latency {
	std::uint64_t in_time = 0;
	double p50_us = NAN;
	double p99_us = NAN;
	double max_us = NAN;
	std::string problem; // what was wrong with the times, if anything
};

// When each record was read from a receiver's output, noted as it streams
// in: past the start-up text, whole records of one size. The first reading
// of a sender's number counts; what is malformed, repeated or out of order
// is the output's checker's to report.
class Arrivals
{
      public:
	Arrivals(std::size_t header, std::size_t size, unsigned senders, std::uint64_t per_sender);

	// `data` was read at `read_ns`: each record it completes arrived then.
	void feed(const char *data, std::size_t length, std::uint64_t read_ns);
	// The next instance's output begins with its start-up text again.
	void next_output();

	[[nodiscard]] std::uint64_t count() const
	{
		return count_;
	}

	// From each send to the reading of its record, over those read by
	// `deadline_ns`.
	[[nodiscard]] Latency latency(const SendTimes &sent, std::uint64_t deadline_ns) const;

      private:
	void arrived(const char *at, std::uint64_t read_ns);

	std::size_t header_;
	std::size_t header_left_;
	std::size_t size_;
	std::string partial_;
	SendTimes read_; // 0: not read
	std::uint64_t count_ = 0;
};

} // namespace bench
