/*
 * Makes the socket with plain system calls and hands the open descriptor to the caller, who closes
 * it; a failed bind leaves none open.
 */
#include "support/port_socket.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace support
{

int bind_udp_port(std::uint16_t port)
{
	const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
	if (fd < 0)
		return -1;
	sockaddr_in local{};
	local.sin_family = AF_INET;
	local.sin_addr.s_addr = htonl(INADDR_ANY);
	local.sin_port = htons(port);
	if (bind(fd, reinterpret_cast<const sockaddr *>(&local), sizeof local) < 0) {
		// close may overwrite errno, which the caller needs from bind.
		const int error = errno;
		close(fd);
		errno = error;
		return -1;
	}
	return fd;
}

int receive_queue(int fd)
{
	int bytes = 0;
	socklen_t size = sizeof bytes;
	return getsockopt(fd, SOL_SOCKET, SO_RCVBUF, &bytes, &size) == 0 ? bytes : -1;
}

} // namespace support
