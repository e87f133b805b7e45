// A notice's line, built in the caller's memory: the same for the notices
// of the running server and for a full output told before they exist.
#include "texts.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>

namespace
{

// Copies without looking at the room left: `detail` must be at most `error_text_max` bytes, the
// length `text()` allowed for at build time. Both callers keep to that.
std::size_t with(std::span<char, notice::line_max> into, const notice::Text &text,
                 std::string_view detail)
{
	char *at = std::copy(text.lead.begin(), text.lead.end(), into.data());
	at = std::copy(detail.begin(), detail.end(), at);
	at = std::copy(text.unit.begin(), text.unit.end(), at);
	*at++ = '\n';
	return static_cast<std::size_t>(at - into.data());
}

} // namespace

// The view may point into `room`, so it is good only while `room` lives.
std::string_view error_text(int error, ErrorRoom &room)
{
	if (const char *description = strerrordesc_np(error); description != nullptr)
		return description;
	constexpr std::string_view unknown = "Unknown error ";
	char *at = std::copy(unknown.begin(), unknown.end(), room.data());
	// Cannot run out of room: 14 characters of lead and at most 11 of an int make 25 of 32.
	at = std::to_chars(at, room.data() + room.size(), error).ptr;
	return {room.data(), static_cast<std::size_t>(at - room.data())};
}

std::size_t notice::line(std::span<char, line_max> into, const Text &text, std::uint64_t count)
{
	std::array<char, count_digits> digits{};
	// The largest count fills all 20 digits; no terminator is written, so the length comes from
	// `end`.
	const char *end = std::to_chars(digits.begin(), digits.end(), count).ptr;
	return with(into, text, {digits.data(), static_cast<std::size_t>(end - digits.data())});
}

std::size_t notice::error_line(std::span<char, line_max> into, const Text &text, int error)
{
	ErrorRoom room{};
	return name_line(into, text, error_text(error, room));
}

std::size_t notice::name_line(std::span<char, line_max> into, const Text &text,
                              std::string_view name)
{
	// A name of 70 bytes loses its last 6; a shorter one passes whole.
	return with(into, text, name.substr(0, error_text_max));
}
