// What the service manager hands a server at start (socket activation), and
// what a server leaves in the manager's keeping for the next one.
#pragma once

#include <string_view>

// The descriptors handed over: the socket, and what an earlier server on it
// left in the manager's store; -1 for each that was not handed over.
struct Handover {
	int sock = -1;
	int kept = -1;
};

// Name under which the count of drops told is kept for the next server.
constexpr std::string_view kept_name = "drops-told";

// Reads the socket-activation protocol once, before the second thread
// starts: LISTEN_PID names this process, LISTEN_FDS says how many follow
// descriptor 2, and LISTEN_FDNAMES names them. Beside the socket, only a
// descriptor named `kept_name` may come; anything else is a start that
// cannot be right, reported as making the socket fails.
Handover handed_over();

// Asks the service manager that handed the socket over to keep `fd` for the
// servers after this one, under `kept_name`. False where it cannot.
bool keep_with_manager(int fd);
