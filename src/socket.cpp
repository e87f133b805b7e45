// The socket: handed over and checked, or bound; its queue deepened, its memory figures read.
#include "socket.hpp"

#include "tunables.hpp"

#include <arpa/inet.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <array>
#include <cerrno>

namespace
{

Failure socket_option(int sock, int name, const char *what, int &value)
{
	socklen_t size = sizeof value;
	if (getsockopt(sock, SOL_SOCKET, name, &value, &size) < 0)
		return call_failed(what);
	return {};
}

// The kernel's figures for the socket's memory; `kept` false when it keeps none.
Failure read_meminfo(int sock, std::array<std::uint32_t, SK_MEMINFO_VARS> &info, bool &kept)
{
	socklen_t size = sizeof info;
	kept = getsockopt(sock, SOL_SOCKET, SO_MEMINFO, info.data(), &size) == 0;
	if (!kept && errno != ENOPROTOOPT)
		return call_failed(failure::receiving);
	return {};
}

// The socket the service manager handed over, checked: anything but one
// UDP socket of IPv4 or IPv6 is a start that cannot be right.
Failure checked(int handed)
{
	int type = 0;
	int domain = 0;
	int protocol = 0;
	Failure fault = socket_option(handed, SO_TYPE, failure::making_socket, type);
	if (!fault)
		fault = socket_option(handed, SO_DOMAIN, failure::making_socket, domain);
	if (!fault)
		fault = socket_option(handed, SO_PROTOCOL, failure::making_socket, protocol);
	if (fault)
		return fault;
	if (type != SOCK_DGRAM)
		return {failure::making_socket, ESOCKTNOSUPPORT};
	if (domain != AF_INET && domain != AF_INET6)
		return {failure::making_socket, EAFNOSUPPORT};
	if (protocol != IPPROTO_UDP)
		return {failure::making_socket, EPROTONOSUPPORT};
	return {};
}

Failure bound_socket(int &sock)
{
	sock = socket(AF_INET, SOCK_DGRAM, 0);
	if (sock < 0)
		return call_failed(failure::making_socket);

	sockaddr_in local{};
	local.sin_family = AF_INET;
	local.sin_addr.s_addr = htonl(INADDR_ANY);
	local.sin_port = htons(port);
	if (bind(sock, reinterpret_cast<const sockaddr *>(&local), sizeof local) < 0)
		return call_failed(failure::binding);
	return {};
}

// Asks for the deep queue, never making a larger one smaller. Forcing it
// takes CAP_NET_ADMIN; without it the kernel caps the size at
// net.core.rmem_max. A handed-over socket keeps the size its manager chose
// unless it can be forced: the cap could make that one smaller. Neither
// refusal is a failure: the server works with any queue.
Failure deepen_queue(int sock, bool handed)
{
	int size = 0;
	if (const Failure fault = socket_option(sock, SO_RCVBUF, failure::making_socket, size))
		return fault;
	// The kernel reports twice what was asked, the half for its bookkeeping.
	if (size >= 2 * queue_bytes)
		return {};
	if (setsockopt(sock, SOL_SOCKET, SO_RCVBUFFORCE, &queue_bytes, sizeof queue_bytes) == 0 ||
	    handed)
		return {};
	(void)setsockopt(sock, SOL_SOCKET, SO_RCVBUF, &queue_bytes, sizeof queue_bytes);
	return {};
}

// ThreadSanitizer runs a signal's handler only once the thread leaves one of
// the calls it wraps, or right away in one it knows to block; recvmmsg is not
// one of those, so a stop signal that came just before the receive would wait
// there for the next datagram. Built with it, a receive that waits gives up
// after a while (EAGAIN, as on a non-blocking socket), and the handler runs.
#if defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define ECHO_ZER_UDP_THREAD_SANITIZER 1
#endif
#endif
#if defined(__SANITIZE_THREAD__) || defined(ECHO_ZER_UDP_THREAD_SANITIZER)
void bound_the_wait(int sock)
{
	const timeval limit{.tv_sec = 2, .tv_usec = 0};
	(void)setsockopt(sock, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
}
#else
void bound_the_wait(int /*sock*/)
{
}
#endif

} // namespace

Failure open_socket(const Handover &handed, Socket &sock)
{
	if (handed.wrong != 0)
		return {failure::making_socket, handed.wrong};
	sock.fd = handed.sock;
	if (const Failure fault = handed.sock >= 0 ? checked(handed.sock) : bound_socket(sock.fd))
		return fault;
	if (const Failure fault = deepen_queue(sock.fd, handed.sock >= 0))
		return fault;
	bound_the_wait(sock.fd);
	struct stat about {
	};
	if (fstat(sock.fd, &about) < 0)
		return call_failed(failure::making_socket);
	sock.id = static_cast<std::uint32_t>(about.st_ino);
	return {};
}

Failure read_drops(int sock, std::uint32_t &drops, bool &counted)
{
	std::array<std::uint32_t, SK_MEMINFO_VARS> info{};
	const Failure fault = read_meminfo(sock, info, counted);
	if (counted)
		drops = info[SK_MEMINFO_DROPS];
	return fault;
}

Failure queued_bytes(int sock, std::uint64_t &bytes)
{
	std::array<std::uint32_t, SK_MEMINFO_VARS> info{};
	bool kept = false;
	if (const Failure fault = read_meminfo(sock, info, kept))
		return fault;
	if (kept) {
		bytes = info[SK_MEMINFO_RMEM_ALLOC];
		return {};
	}
	// No such figures: the queue holds at most about what it may.
	int size = 0;
	const Failure fault = socket_option(sock, SO_RCVBUF, failure::receiving, size);
	bytes = static_cast<std::uint64_t>(size);
	return fault;
}
