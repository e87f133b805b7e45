// Every text the server writes, byte for byte, and the one shape of a
// notice's line: the ground floor that every other part writes through.
#pragma once

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <span>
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

// The notices on standard error: a line each, their text, a count or the
// system's error text, a unit, a line break.
namespace notice
{
// Characters of the largest count a notice carries (2^64 - 1).
constexpr std::size_t count_digits = 20;
// Most characters of the system's error text that a notice carries.
constexpr std::size_t error_text_max = 64;
// The longest line a notice may make. Each text below is checked against it
// as it is made, so a longer one fails the build instead of being cut.
constexpr std::size_t line_max = 128;

struct Text {
	std::string_view lead;
	std::string_view unit;
};

// Not constexpr: a text that reaches it is no constant, and fails the build.
void longer_than_line_max();

consteval Text text(std::string_view lead, std::string_view unit = {})
{
	if (lead.size() + std::max(count_digits, error_text_max) + unit.size() + 1 > line_max)
		longer_than_line_max();
	return {lead, unit};
}

// The kernel's count of datagrams it dropped for the socket.
constexpr Text drops = text("Datagrama galduak: ");
// Datagrams cut to the most the server keeps of one.
constexpr Text cuts = text("Datagrama moztuak: ");
// Standard output has no room left; the system's error text follows.
constexpr Text output_full = text("Irteera beteta, itxaroten: ");
// Standard output takes writes again, after this many seconds.
constexpr Text output_back = text("Irteera berriro idazten, itxaronda: ", " s");
// A stop came while standard output was full: the bytes held and not written.
constexpr Text unwritten = text("Irteera beteta, idatzi gabe: ", " byte");
// The memory the server before on this socket kept, not taken: of another
// socket, not laid out as this server lays it or not sealed as it seals it,
// not checking out, or one a server failed with; the bytes it held, 0 where
// that cannot be told.
constexpr Text kept_refused = text("Gordetakoa hartu gabe: ", " byte");
// A descriptor handed over under a kept name that is not of its kind; its name follows.
constexpr Text kept_wrong = text("Gordetako mota okerra: ");
// The service manager could not be told to keep something, and nothing more
// is kept; the system's error text follows.
constexpr Text not_kept = text("Kudeatzaileak ez du gordetzen: ");
// After a server that was killed: the bytes its last write was writing, which
// may show twice.
constexpr Text may_repeat = text("Bi aldiz ager daitezke: ", " byte");

// A notice's line into `into`, its count or error text after the text;
// returns its size.
std::size_t line(std::span<char, line_max> into, const Text &text, std::uint64_t count);
std::size_t error_line(std::span<char, line_max> into, const Text &text, int error);
// The same with a name after the text, cut to the error text's room.
std::size_t name_line(std::span<char, line_max> into, const Text &text, std::string_view name);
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

// The system's description of `error`, untranslated, as the C locale gives
// it (a table: no call, no lock, the same in every thread); "Unknown error N"
// where it has none, built in `room`.
using ErrorRoom = std::array<char, 32>;
std::string_view error_text(int error, ErrorRoom &room);

// What went wrong in a part below the loops, returned up to the loop that
// decides: the job that failed (one of the texts above) and the system's
// error. None where `what` is null.
struct Failure {
	const char *what = nullptr;
	int error = 0;

	explicit operator bool() const
	{
		return what != nullptr;
	}
};

// The call that just failed, serving the job `what`: its error is errno's.
inline Failure call_failed(const char *what)
{
	return {what, errno};
}
