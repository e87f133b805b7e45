// The receive queue the server asks for once bound, and that a service
// manager's socket unit sets with ReceiveBuffer=8M: the sink and the socket
// the driver hands over ask for the same, so that the limit stays the limit
// of the server's own socket.
#pragma once

#include <sys/socket.h>

namespace bench
{

constexpr int receive_queue_bytes = 8 << 20;

// SO_RCVBUFFORCE passes the system's ceiling but needs CAP_NET_ADMIN;
// without it SO_RCVBUF gets what the ceiling allows. Returns the size the
// kernel reports, twice what was granted (it counts its own overhead).
inline int ask_receive_queue(int fd)
{
	const int bytes = receive_queue_bytes;
	if (setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &bytes, sizeof bytes) != 0)
		(void)setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes);
	int granted = 0;
	socklen_t size = sizeof granted;
	if (getsockopt(fd, SOL_SOCKET, SO_RCVBUF, &granted, &size) != 0)
		return 0;
	return granted;
}

} // namespace bench
