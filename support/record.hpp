// The numbered datagrams of the tests and the benchmark: "II SSSSSSSSSS
// ....\n", a sender number, a sequence number, dots up to the size and a line
// break, so that a receiver's output can be checked record by record.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

namespace record
{

constexpr std::size_t min_size = 15;
constexpr unsigned max_senders = 100;

// Writes the dots and the line break; `write` fills in the numbers.
inline void prepare(char *at, std::size_t size)
{
	std::memset(at, '.', size - 1);
	at[2] = ' ';
	at[13] = ' ';
	at[size - 1] = '\n';
}

inline void write(char *at, unsigned sender, std::uint64_t seq)
{
	at[0] = static_cast<char>('0' + sender / 10);
	at[1] = static_cast<char>('0' + sender % 10);
	for (int i = 12; i >= 3; --i) {
		at[i] = static_cast<char>('0' + seq % 10);
		seq /= 10;
	}
}

struct Parsed {
	bool ok;
	unsigned sender;
	std::uint64_t seq;
};

inline Parsed parse(const char *at, std::size_t size)
{
	Parsed parsed{false, 0, 0};
	const auto digit = [](char c) { return c >= '0' && c <= '9'; };
	if (!digit(at[0]) || !digit(at[1]) || at[2] != ' ' || at[13] != ' ' || at[size - 1] != '\n')
		return parsed;
	for (int i = 3; i <= 12; ++i) {
		if (!digit(at[i]))
			return parsed;
		parsed.seq = parsed.seq * 10 + static_cast<std::uint64_t>(at[i] - '0');
	}
	for (std::size_t i = 14; i + 1 < size; ++i) {
		if (at[i] != '.')
			return parsed;
	}
	parsed.sender = static_cast<unsigned>((at[0] - '0') * 10 + (at[1] - '0'));
	parsed.ok = true;
	return parsed;
}

// Checks a receiver's output as it streams in: the header, then whole
// records in each sender's order, none twice.
class Checker
{
      public:
	Checker(std::string_view header, std::size_t size) : header_(header), size_(size)
	{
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

	// The next output goes on from where this one ended, as one instance
	// of a restarted receiver follows another: its header again, then more
	// records in the same order, none seen before.
	void next_output()
	{
		if (matched_ < header_.size())
			fault("an output ended inside the header");
		else if (!partial_.empty())
			fault("an output ended inside a datagram");
		matched_ = 0;
		partial_.clear();
	}

	[[nodiscard]] std::uint64_t count() const
	{
		return count_;
	}
	[[nodiscard]] bool header_read() const
	{
		return matched_ == header_.size();
	}
	// What was wrong with the output so far, or "" when nothing was.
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
		const auto parsed = parse(at, size_);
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

	std::string_view header_;
	std::size_t size_;
	std::size_t matched_ = 0;
	std::string partial_;
	std::array<std::uint64_t, max_senders> next_{};
	std::uint64_t count_ = 0;
	std::string problem_;
};

} // namespace record
