#include "socket.hpp"

#include "report.hpp"

#include <arpa/inet.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <array>
#include <cerrno>

namespace
{

// The UDP port listened on, on every IPv4 interface.
constexpr std::uint16_t port = 50001;

} // namespace

int open_socket()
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

bool read_drops(int sock, std::uint32_t &drops)
{
	std::array<std::uint32_t, SK_MEMINFO_VARS> info{};
	socklen_t size = sizeof info;
	if (getsockopt(sock, SOL_SOCKET, SO_MEMINFO, info.data(), &size) == 0) {
		drops = info[SK_MEMINFO_DROPS];
		return true;
	}
	if (errno == ENOPROTOOPT)
		return false;
	fail(failure::receiving);
}
