/*
 * Turns a receiver's output stream into delays per datagram. feed() cuts the stream into records
 * however the reads fall, and arrived() files the read time under sender and sequence number. Once
 * the sending is over, latency() subtracts the send times loaded by read_send_times() and takes
 * percentiles of the differences. next_output() has to be called between two instances' outputs,
 * or the second start-up text would be taken for records.
 */
#include "latency.hpp"

#include "support/fail.hpp"
#include "support/record.hpp"

#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace bench
{

namespace
{

// The value at `share` of the sorted `values`, by nearest rank: at least
// that share of them are no greater.
double percentile(const std::vector<std::uint64_t> &values, double share)
{
	// For three values a share of 0.5 gives ceil(1.5) = 2, the middle one. The list must not be
	// empty, since an element is read whatever the rank.
	const auto rank =
	    static_cast<std::size_t>(std::ceil(share * static_cast<double>(values.size())));
	return static_cast<double>(values[std::max<std::size_t>(rank, 1) - 1]);
}

} // namespace

std::uint64_t monotonic_ns()
{
	timespec now{};
	if (clock_gettime(CLOCK_MONOTONIC, &now) != 0)
		support::fail("clock_gettime");
	return static_cast<std::uint64_t>(now.tv_sec) * 1000000000U +
	       static_cast<std::uint64_t>(now.tv_nsec);
}

std::vector<std::uint64_t> read_send_times(int fd)
{
	struct stat file {
	};
	if (fstat(fd, &file) != 0)
		support::fail("the send times");
	std::vector<std::uint64_t> times(static_cast<std::size_t>(file.st_size) /
	                                 sizeof(std::uint64_t));
	auto *into = reinterpret_cast<char *>(times.data());
	const std::size_t bytes = times.size() * sizeof(std::uint64_t);
	std::size_t done = 0;
	while (done < bytes) {
		// pread takes its own offset, so the position that writes left on the descriptor does not
		// matter.
		const ssize_t got = pread(fd, into + done, bytes - done, static_cast<off_t>(done));
		if (got < 0 && errno == EINTR)
			continue;
		if (got <= 0)
			support::fail("reading the send times");
		done += static_cast<std::size_t>(got);
	}
	return times;
}

Arrivals::Arrivals(std::size_t header, std::size_t size, unsigned senders, std::uint64_t per_sender)
    : header_(header), header_left_(header), size_(size),
      read_(senders, std::vector<std::uint64_t>(per_sender))
{
}

void Arrivals::feed(const char *data, std::size_t length, std::uint64_t read_ns)
{
	const std::size_t skip = std::min(length, header_left_);
	header_left_ -= skip;
	data += skip;
	length -= skip;
	// With 80-byte records, a read of 200 bytes yields two and keeps 40; the next 40 bytes
	// complete the third. If they are still too few, length is 0 after this and the lines below do
	// nothing.
	if (!partial_.empty()) {
		const std::size_t take = std::min(length, size_ - partial_.size());
		partial_.append(data, take);
		data += take;
		length -= take;
		if (partial_.size() == size_) {
			arrived(partial_.data(), read_ns);
			partial_.clear();
		}
	}
	for (; length >= size_; data += size_, length -= size_)
		arrived(data, read_ns);
	partial_.append(data, length);
}

void Arrivals::next_output()
{
	header_left_ = header_;
	partial_.clear();
}

void Arrivals::arrived(const char *at, std::uint64_t read_ns)
{
	const auto parsed = record::parse(at, size_);
	// Sender and number become indexes into read_, so both are checked against its sizes first.
	if (!parsed.ok || parsed.sender >= read_.size() ||
	    parsed.seq >= read_[parsed.sender].size())
		return;
	auto &when = read_[parsed.sender][parsed.seq];
	if (when == 0) {
		when = read_ns;
		++count_;
	}
}

Latency Arrivals::latency(const SendTimes &sent, std::uint64_t deadline_ns) const
{
	Latency latency;
	std::vector<std::uint64_t> took;
	for (std::size_t k = 0; k < read_.size(); ++k) {
		// The sizes must match because one index serves both tables below.
		if (k >= sent.size() || sent[k].size() != read_[k].size()) {
			latency.problem = "sender " + std::to_string(k) +
			                  " did not say when it sent " + "every datagram";
			return latency;
		}
		for (std::size_t seq = 0; seq < read_[k].size(); ++seq) {
			const std::uint64_t read = read_[k][seq];
			if (read == 0 || read > deadline_ns)
				continue;
			// The subtraction below is unsigned and would wrap to a huge delay.
			if (read < sent[k][seq]) {
				latency.problem = "a datagram read before it was sent";
				return latency;
			}
			took.push_back(read - sent[k][seq]);
		}
	}
	latency.in_time = took.size();
	// With nothing read in time the figures stay NAN and problem stays empty: this is a result,
	// not a fault.
	if (took.empty())
		return latency;
	std::sort(took.begin(), took.end());
	latency.p50_us = percentile(took, 0.50) / 1e3;
	latency.p99_us = percentile(took, 0.99) / 1e3;
	latency.max_us = static_cast<double>(took.back()) / 1e3;
	return latency;
}

} // namespace bench
