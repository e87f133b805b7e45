// The server's fixed texts and its one way of giving up: the ground floor
// that every other part reports through.
#pragma once

#include <algorithm>
#include <cstddef>
#include <string_view>

// Written at start, before any network call.
constexpr std::string_view banner = "\n"
                                    "------------------------------------------------------------\n"
                                    "-----------------ECHO ZERBITZARIA---------------------------\n"
                                    "------------------------------------------------------------\n"
                                    "\n"
                                    "\n";
// Written once the socket is ready, with no line break after it.
constexpr std::string_view status_text = "Zerbitzaria martxan";

// The notices on standard error, each followed by a number and a line break.
namespace notice
{
// The kernel's count of datagrams it dropped for the socket.
constexpr std::string_view drops = "Datagrama galduak: ";
// Datagrams cut to the most the server keeps of one.
constexpr std::string_view cuts = "Datagrama moztuak: ";
// Standard output has no room left; the system's error text follows, not a number.
constexpr std::string_view output_full = "Irteera beteta, itxaroten: ";
// Standard output takes writes again, after this many seconds.
constexpr std::string_view output_back = "Irteera berriro idazten, itxaronda: ";
constexpr std::string_view seconds_unit = " s";
// A stop came while standard output was full: the bytes held and not written.
constexpr std::string_view unwritten = "Irteera beteta, idatzi gabe: ";
constexpr std::string_view bytes_unit = " byte";
// The memory the server before on this socket kept, not taken: of another
// socket, or not laid out as this server lays it; the bytes it held, 0 where
// that cannot be told.
constexpr std::string_view kept_refused = "Gordetakoa hartu gabe: ";
// After a server that was killed: the bytes its last write was writing, which
// may show twice.
constexpr std::string_view may_repeat = "Bi aldiz ager daitezke: ";
// Characters of the largest count a notice carries (2^64 - 1).
constexpr std::size_t count_digits = 20;
// Most characters of the system's error text that a notice carries.
constexpr std::size_t error_text_max = 64;
// The longest line a notice makes, whatever it tells: a text above, its
// number or error text, its unit, a line break.
constexpr std::size_t line_max =
    std::max({drops.size(), cuts.size(), output_full.size(), output_back.size(), unwritten.size(),
              kept_refused.size(), may_repeat.size()}) +
    std::max(count_digits, error_text_max) + std::max(seconds_unit.size(), bytes_unit.size()) + 1;
} // namespace notice

// What a failure report names. A call reports the job it serves, whichever
// thread makes it: calls on the socket report receiving, calls on standard
// output (and giving back the memory of what was written) report writing.
// A thread's own sleeps and wake-ups report the job of the thread making them.
namespace failure
{
constexpr const char *making_socket = "Errorea socketa sortzean";
constexpr const char *binding = "Errorea socketari helbide bat esleitzean";
constexpr const char *receiving = "Errorea datuak jasotzean";
constexpr const char *writing = "Errorea datuak idaztean";
constexpr const char *taking_memory = "Errorea memoria hartzean";
constexpr const char *starting_thread = "Errorea haria abiaraztean";
constexpr const char *confining = "Errorea babesa ezartzean";
} // namespace failure

// Reports `what` with the error's description on standard error and exits
// with status 1. Only the first thread to fail reports.
[[noreturn]] void fail(const char *what);

// Waits, signals aside, until another thread ends the process.
[[noreturn]] void wait_for_the_end();
