// The benchmark's datagrams: "II SSSSSSSSSS ....\n", a sender number, a
// sequence number, dots up to the size and a line break, so that a receiver's
// output can be checked record by record.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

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

} // namespace record
