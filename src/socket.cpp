// The socket: handed over and checked, or bound; its queue deepened, its memory figures read.
#include "socket.hpp"

#include "report.hpp"
#include "tunables.hpp"

#include <arpa/inet.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>

namespace
{

int socket_option(int sock, int name, const char *what)
{
	int value = 0;
	socklen_t size = sizeof value;
	if (getsockopt(sock, SOL_SOCKET, name, &value, &size) < 0)
		fail(what);
	return value;
}

// The kernel's figures for the socket's memory; false when it keeps none.
bool read_meminfo(int sock, std::array<std::uint32_t, SK_MEMINFO_VARS> &info)
{
	socklen_t size = sizeof info;
	if (getsockopt(sock, SOL_SOCKET, SO_MEMINFO, info.data(), &size) == 0)
		return true;
	if (errno != ENOPROTOOPT)
		fail(failure::receiving);
	return false;
}

// The socket the service manager handed over, checked: anything but one
// UDP socket of IPv4 or IPv6 is a start that cannot be right.
int checked(int handed)
{
	const int type = socket_option(handed, SO_TYPE, failure::making_socket);
	const int domain = socket_option(handed, SO_DOMAIN, failure::making_socket);
	const int protocol = socket_option(handed, SO_PROTOCOL, failure::making_socket);
	if (type != SOCK_DGRAM)
		errno = ESOCKTNOSUPPORT;
	else if (domain != AF_INET && domain != AF_INET6)
		errno = EAFNOSUPPORT;
	else if (protocol != IPPROTO_UDP)
		errno = EPROTONOSUPPORT;
	else
		return handed;
	fail(failure::making_socket);
}

int bound_socket()
{
	const int sock = socket(AF_INET, SOCK_DGRAM, 0);
	if (sock < 0)
		fail(failure::making_socket);

	sockaddr_in local{};
	local.sin_family = AF_INET;
	local.sin_addr.s_addr = htonl(INADDR_ANY);
	local.sin_port = htons(port);
	if (bind(sock, reinterpret_cast<const sockaddr *>(&local), sizeof local) < 0)
		fail(failure::binding);
	return sock;
}

// Asks for the deep queue, never making a larger one smaller. Forcing it
// takes CAP_NET_ADMIN; without it the kernel caps the size at
// net.core.rmem_max. A handed-over socket keeps the size its manager chose
// unless it can be forced: the cap could make that one smaller. Neither
// refusal is a failure: the server works with any queue.
void deepen_queue(int sock, bool handed)
{
	// The kernel reports twice what was asked, the half for its bookkeeping.
	if (socket_option(sock, SO_RCVBUF, failure::making_socket) >= 2 * queue_bytes)
		return;
	if (setsockopt(sock, SOL_SOCKET, SO_RCVBUFFORCE, &queue_bytes, sizeof queue_bytes) == 0 ||
	    handed)
		return;
	(void)setsockopt(sock, SOL_SOCKET, SO_RCVBUF, &queue_bytes, sizeof queue_bytes);
}

} // namespace

int open_socket(const Handover &handed)
{
	if (handed.wrong != 0) {
		errno = handed.wrong;
		fail(failure::making_socket);
	}
	const int sock = handed.sock >= 0 ? checked(handed.sock) : bound_socket();
	deepen_queue(sock, handed.sock >= 0);
	return sock;
}

std::uint32_t socket_id(int sock)
{
	struct stat about {
	};
	if (fstat(sock, &about) < 0)
		fail(failure::making_socket);
	return static_cast<std::uint32_t>(about.st_ino);
}

bool read_drops(int sock, std::uint32_t &drops)
{
	std::array<std::uint32_t, SK_MEMINFO_VARS> info{};
	if (!read_meminfo(sock, info))
		return false;
	drops = info[SK_MEMINFO_DROPS];
	return true;
}

std::uint64_t queued_bytes(int sock)
{
	std::array<std::uint32_t, SK_MEMINFO_VARS> info{};
	if (read_meminfo(sock, info))
		return info[SK_MEMINFO_RMEM_ALLOC];
	// No such figures: the queue holds at most about what it may.
	return static_cast<std::uint64_t>(socket_option(sock, SO_RCVBUF, failure::receiving));
}
