// What the service manager hands a server at start (socket activation), and
// what a server leaves in the manager's keeping for the next one.
#pragma once

#include <array>
#include <string_view>

// What a server keeps in the manager's store, each under its name: the
// count of drops told, the memory of what it received and has not written,
// and its standard output where that is the journal's stream.
enum class Kept { drops, backlog, output };
constexpr std::array<std::string_view, 3> kept_names{"drops-told", "backlog", "output"};

// The descriptors handed over: the socket, and what an earlier server on it
// left in the manager's store; -1 for each that was not handed over.
struct Handover {
	int sock = -1;
	std::array<int, kept_names.size()> kept{-1, -1, -1};
	// Handed over in a way that cannot be right: making the socket fails.
	bool wrong = false;

	[[nodiscard]] int of(Kept what) const
	{
		return kept[static_cast<std::size_t>(what)];
	}
};

// Reads the socket-activation protocol once, before the second thread
// starts: LISTEN_PID names this process, LISTEN_FDS says how many follow
// descriptor 2, and LISTEN_FDNAMES names them. Beside the socket, only
// descriptors under the kept names may come, each once; anything else is a
// start that cannot be right (`wrong`), which `open_socket` reports.
Handover handed_over();

// Asks the service manager that handed the socket over to keep `fd` for the
// servers after this one, under `what`'s name. False where it cannot.
bool keep_with_manager(int fd, Kept what);

// Asks the service manager to close what it keeps under `what`'s name.
void forget_with_manager(Kept what);
