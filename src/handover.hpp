// What the service manager hands a server at start (socket activation), and
// what a server leaves in the manager's keeping for the next one.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

// What a server keeps in the manager's store, each under its name: the
// count of drops told, the memory of what it received and has not written,
// and its standard output where that is a stream, as the journal's: the
// next server writes nothing before that stream's reader has read it all.
enum class Kept { drops, backlog, output };
constexpr std::array<std::string_view, 3> kept_names{"drops-told", "backlog", "output"};

// The descriptors handed over: the socket, and what an earlier server on it
// left in the manager's store; -1 for each that was not handed over.
struct Handover {
	int sock = -1;
	std::array<int, kept_names.size()> kept{-1, -1, -1};
	// Not 0 when handed over in a way that cannot be right: the error that
	// making the socket then reports.
	int wrong = 0;
	// Handed over under a kept name but not of that kind: not used, and
	// forgotten in the store.
	std::array<bool, kept_names.size()> refused{};

	[[nodiscard]] int of(Kept what) const
	{
		return kept[static_cast<std::size_t>(what)];
	}
};

// The socket-activation protocol's variables, each nullptr where unset, as
// they speak to process `self`: LISTEN_PID names it, LISTEN_FDS says how
// many descriptors follow descriptor 2, and LISTEN_FDNAMES names them.
// Beside the socket, only descriptors under the kept names may come, each
// once; anything else is a start that cannot be right (`wrong`, EINVAL).
// Looks at no descriptor.
Handover listen_variables(const char *pid, const char *fds, const char *names, long self);

// Reads the protocol once, before the second thread starts, makes the
// channel to the manager that handed the socket over, and checks what
// came: a descriptor named but not open is a start that cannot be right
// (EBADF), which `open_socket` reports. Of the kept ones, `drops`
// must be a non-blocking eventfd and `output` a stream socket, so that
// neither can be read in a way that waits; one that is not is refused.
Handover handed_over();

// Not 0 once a message to the service manager could not be sent, its error:
// from then on nothing more is kept.
int manager_failure();

// The descriptor that messages to the service manager go out on, made at
// the hand-over; -1 where there is none.
int manager_channel();

// Asks the service manager that handed the socket over to keep `fd` for the
// servers after this one, under `what`'s name. False where it cannot.
bool keep_with_manager(int fd, Kept what);

// Asks the service manager to close what it keeps under `what`'s name.
void forget_with_manager(Kept what);

// The count of drops told, kept for the servers after this one on the same
// socket: a new one, kept with the manager, for the first server on it; -1
// where the manager keeps none.
int new_kept_count();

// What the kept count says was told on socket `sock_id`: 0 where it was kept
// of another socket. It is this socket's from now on.
std::uint32_t take_kept_count(int kept, std::uint32_t sock_id);

// Keeps `told` as the count told on socket `sock_id`; never waits.
void keep_count(int kept, std::uint32_t sock_id, std::uint32_t told);
