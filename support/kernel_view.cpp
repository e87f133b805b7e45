/*
 * Reads /proc afresh on each call, so callers can poll. The socket is found by its port, the
 * memory figure by its line's label. With no match the state keeps its defaults and the figure is
 * NaN.
 */
#include "kernel_view.hpp"

#include "facts.hpp"

#include <array>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>

namespace support
{

namespace
{

// How /proc/net/udp ends a local address on the server's port: ":C351".
std::string port_suffix()
{
	std::array<char, 8> text{};
	(void)std::snprintf(text.data(), text.size(), ":%04X", facts::port);
	return text.data();
}

} // namespace

SocketState socket_state()
{
	static const std::string suffix = port_suffix();
	SocketState state;
	std::ifstream table("/proc/net/udp");
	std::string line;
	std::getline(table, line); // column names
	while (std::getline(table, line)) {
		std::istringstream fields(line);
		std::string slot;
		std::string local;
		std::string remote;
		std::string st;
		std::string queues;
		fields >> slot >> local >> remote >> st >> queues;
		if (!local.ends_with(suffix))
			continue;
		state.bound = true;
		// Send queue, colon, receive queue, both in hexadecimal: "00000000:00000300" gives 768.
		state.queued = std::stoull(queues.substr(queues.find(':') + 1), nullptr, 16);
		std::string field;
		std::string last;
		// The drop count is the last column, so the ones between are read past.
		while (fields >> field)
			last = field;
		state.drops = std::stoull(last);
	}
	return state;
}

double memory_kib(pid_t pid, const char *field, const char *file)
{
	const std::string_view name = field;
	std::ifstream status("/proc/" + std::to_string(pid) + "/" + file);
	for (std::string line; std::getline(status, line);) {
		// strtod skips the blanks after the label and stops at the unit.
		if (line.starts_with(name))
			return std::strtod(line.c_str() + name.size(), nullptr);
	}
	return NAN;
}

} // namespace support
