// The socket-activation variables as anyone may set them: the input is
// LISTEN_PID, LISTEN_FDS and LISTEN_FDNAMES, split at its first two NUL bytes
// (where one is missing, the variables after it are unset), as they speak to
// process `self`. What listen_variables makes of them must be a hand-over a
// server can act on, and the one the variables say.
#include "src/handover.hpp"

#include <array>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

namespace
{

constexpr long self = 4242;
constexpr int first_kept_fd = 4;

void expect(bool holds, const char *what)
{
	if (holds)
		return;
	(void)std::fprintf(stderr, "fuzz_listen: %s\n", what);
	std::abort();
}

// The value of a variable written as the protocol writes numbers, decimal
// digits only; -1 where it is not one, or is far beyond any asked for here.
long small_number(const std::optional<std::string> &text)
{
	if (!text || text->empty() || text->find_first_not_of("0123456789") != std::string::npos)
		return -1;
	const std::size_t digits = text->find_first_not_of('0');
	if (digits == std::string::npos)
		return 0;
	return text->size() - digits > 9 ? -1 : std::strtol(text->c_str() + digits, nullptr, 10);
}

// The `index`th of the names "first:second:...", if there are that many.
std::optional<std::string_view> name_at(const std::optional<std::string> &names, std::size_t index)
{
	std::string_view left = names ? std::string_view(*names) : std::string_view();
	for (; index > 0; --index) {
		const std::size_t colon = left.find(':');
		if (colon == std::string_view::npos)
			return std::nullopt;
		left.remove_prefix(colon + 1);
	}
	return left.substr(0, left.find(':'));
}

// Where the names give descriptors 4 on the kept names, each once: the
// descriptor of each kept one (-1 where none is); nothing where they do not.
std::optional<std::array<int, kept_names.size()>>
kept_as_named(const std::optional<std::string> &names, long count)
{
	std::array<int, kept_names.size()> kept{-1, -1, -1};
	for (long fd = first_kept_fd; fd < 3 + count; ++fd) {
		const auto name = name_at(names, static_cast<std::size_t>(fd - 3));
		std::size_t index = 0;
		while (index < kept_names.size() && (!name || kept_names[index] != *name))
			++index;
		if (index == kept_names.size() || kept[index] >= 0)
			return std::nullopt;
		kept[index] = static_cast<int>(fd);
	}
	return kept;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
	std::string_view input(reinterpret_cast<const char *>(data), size);
	std::array<std::optional<std::string>, 3> variables;
	for (std::size_t i = 0; i < variables.size(); ++i) {
		const std::size_t nul = input.find('\0');
		// As a C string: the last ends at the next NUL byte, if any.
		variables[i] = std::string(input.substr(0, nul));
		if (nul == std::string_view::npos)
			break;
		input.remove_prefix(nul + 1);
	}
	const auto &[pid, fds, names] = variables;
	const auto text = [](const std::optional<std::string> &variable) {
		return variable ? variable->c_str() : nullptr;
	};
	const Handover handed = listen_variables(text(pid), text(fds), text(names), self);

	for (const bool refused : handed.refused)
		expect(!refused, "refused without looking at a descriptor");
	if (small_number(pid) != self) {
		expect(handed.sock == -1 && handed.wrong == 0, "handed over to another process");
		for (const int fd : handed.kept)
			expect(fd == -1, "kept handed over to another process");
		return 0;
	}
	expect(handed.sock == 3, "the socket not on descriptor 3");
	expect(handed.wrong == 0 || handed.wrong == EINVAL, "an error other than EINVAL");

	// Right only as the variables say: the socket and at most the kept
	// ones, descriptors 4 on, each named once with its kept name.
	const long count = small_number(fds);
	const auto named = count >= 1 && count <= static_cast<long>(1 + kept_names.size())
	                       ? kept_as_named(names, count)
	                       : std::nullopt;
	expect((handed.wrong == 0) == named.has_value(),
	       handed.wrong == 0 ? "a hand-over that cannot be right taken"
	                         : "a right hand-over refused");
	if (handed.wrong != 0)
		return 0;
	std::array<bool, first_kept_fd + kept_names.size()> seen{};
	long handed_kept = 0;
	for (std::size_t i = 0; i < kept_names.size(); ++i) {
		const int fd = handed.kept[i];
		if (fd == -1)
			continue;
		expect(fd >= first_kept_fd && fd < static_cast<int>(seen.size()),
		       "a kept descriptor outside 4 to 6");
		expect(!seen[fd], "two kept on one descriptor");
		seen[fd] = true;
		++handed_kept;
		expect(fd == (*named)[i], "a kept descriptor not the one its name is on");
	}
	expect(handed_kept == count - 1, "not as many kept as LISTEN_FDS says, less the socket");
	for (long fd = first_kept_fd; fd < first_kept_fd + handed_kept; ++fd)
		expect(seen[fd], "the kept descriptors not one after another from 4");
	return 0;
}
