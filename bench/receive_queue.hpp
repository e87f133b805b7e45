// The receive queue the server asks for, as it asks for it: the sink does the
// same, so that the limit stays the limit of the server's own socket, and the
// driver sets it on the socket it hands over, as a socket unit's
// ReceiveBuffer=8M does.
#pragma once

#include "support/facts.hpp"
#include "support/port_socket.hpp"

#include <sys/socket.h>

namespace bench
{

// The kernel reports twice what was granted: it counts its own overhead.
constexpr int reported_queue_bytes = 2 * facts::queue_bytes;

// SO_RCVBUFFORCE passes the system's ceiling but needs CAP_NET_ADMIN; without
// it SO_RCVBUF gets what the ceiling allows, which on a handed-over socket
// could shrink what its manager set, so that one is left as it is. A queue
// already as deep stays. Returns the size the kernel reports.
//
// The server's own copy is deepen_queue in src/socket.cpp: the server includes
// nothing from outside src/, and keeps it inside socket.cpp, where a failed
// getsockopt ends the server with its report. One copy for both would be a
// header of src/ that this one includes.
inline int ask_receive_queue(int fd, bool handed)
{
	const int bytes = facts::queue_bytes;
	if (support::receive_queue(fd) < reported_queue_bytes &&
	    setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &bytes, sizeof bytes) != 0 && !handed)
		(void)setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes);
	return support::receive_queue(fd);
}

} // namespace bench
