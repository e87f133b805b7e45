// What the server shows the outside world, as the tests and the benchmark
// expect it: one copy of each fact, kept apart from the server's own source so
// that a change to the server shows up as a failing check, not a silent drift.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace facts
{

// Written at start, before any network call: an empty line, the title
// between two lines of 60 hyphens, and two empty lines.
constexpr std::string_view banner =
    "\n"
    "------------------------------------------------------------\n"
    "-----------------ECHO ZERBITZARIA---------------------------\n"
    "------------------------------------------------------------\n\n\n";
// Written once the port is bound, with no line break after it.
constexpr std::string_view status_text = "Zerbitzaria martxan";

// Everything written before the first payload. Joined at compile time: the
// sink includes this too, and a string built at start-up would add a heap
// and the C++ library's pages to the memory it is compared by.
constexpr std::array<char, banner.size() + status_text.size()> start_up_text = [] {
	std::array<char, banner.size() + status_text.size()> text{};
	std::copy(banner.begin(), banner.end(), text.begin());
	std::copy(status_text.begin(), status_text.end(), text.begin() + banner.size());
	return text;
}();
constexpr std::string_view start_up{start_up_text.data(), start_up_text.size()};

// The UDP port listened on, on every IPv4 interface.
constexpr std::uint16_t port = 50001;
// Payload bytes written per datagram; the rest of a longer one is lost.
constexpr std::size_t datagram_max = 1024;
// Datagrams the server asks for per receive; the benchmark's sink takes as
// many, so that it stays the limit of the same socket used the same way.
constexpr std::size_t batch_size = 64;

// Payload bytes held, behind the socket's queue, while standard output does
// not take them; once it is full the kernel drops.
constexpr std::size_t backlog_bytes = std::size_t{16} << 20;
// Written to standard error, with the count and a line break, when the
// kernel has dropped datagrams for the server's socket.
constexpr std::string_view drops_notice = "Datagrama galduak: ";
// Written the same way when datagrams longer than datagram_max were cut.
constexpr std::string_view cuts_notice = "Datagrama moztuak: ";
// Written once when a file's file system has no room left, with the
// system's description of the error and a line break; the server waits.
constexpr std::string_view output_full_notice = "Irteera beteta, itxaroten: ";
// Written once when it takes writes again: the seconds waited, " s", a line break.
constexpr std::string_view output_back_notice = "Irteera berriro idazten, itxaronda: ";
// Written at a stop while it is still full: the bytes held, " byte", a line break.
constexpr std::string_view unwritten_notice = "Irteera beteta, idatzi gabe: ";
// The receive queue the server asks for; the kernel reports twice this.
constexpr int queue_bytes = 8 << 20;

// Each failure report is one of these, ": ", the error's description and a
// line break on standard error, and the server ends with status 1.
namespace failure
{
constexpr std::string_view making_socket = "Errorea socketa sortzean";
constexpr std::string_view binding = "Errorea socketari helbide bat esleitzean";
constexpr std::string_view receiving = "Errorea datuak jasotzean";
constexpr std::string_view writing = "Errorea datuak idaztean";
constexpr std::string_view taking_memory = "Errorea memoria hartzean";
constexpr std::string_view starting_thread = "Errorea haria abiaraztean";
constexpr std::string_view confining = "Errorea babesa ezartzean";
} // namespace failure

} // namespace facts
