// The most one socket on the server's port can take: the server's receive
// queue, batches of the server's size into buffers of the server's size, and
// nothing written. Takes the socket a service manager hands over (LISTEN_PID
// and LISTEN_FDS=1, the socket on descriptor 3) or binds its own. On SIGTERM
// it takes what is still queued and prints how many datagrams it received.
#include "receive_queue.hpp"

#include "support/facts.hpp"
#include "support/fail.hpp"
#include "support/port_socket.hpp"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace
{

constexpr std::size_t batch = facts::batch_size;
constexpr std::size_t datagram_max = facts::datagram_max;
constexpr int handed_fd = 3;

volatile std::sig_atomic_t stopping = 0;

void stop(int /*signal*/)
{
	stopping = 1;
}

bool handed_over()
{
	const char *pid = std::getenv("LISTEN_PID");
	const char *fds = std::getenv("LISTEN_FDS");
	return pid != nullptr && fds != nullptr && std::strcmp(fds, "1") == 0 &&
	       std::strtol(pid, nullptr, 10) == getpid();
}

int own_socket()
{
	const int fd = support::bind_udp_port();
	if (fd < 0)
		support::fail("bind");
	return fd;
}

} // namespace

int main()
{
	const bool handed = handed_over();
	const int fd = handed ? handed_fd : own_socket();
	(void)bench::ask_receive_queue(fd, handed);
	// A signal that lands just before the receive would leave it asleep until
	// the next datagram; the timeout bounds that wait when none comes.
	const timeval wake{0, 100000};
	if (setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wake, sizeof wake) < 0)
		support::fail("SO_RCVTIMEO");
	// No SA_RESTART: the signal ends a receive that is waiting.
	struct sigaction on_term {
	};
	on_term.sa_handler = stop;
	if (sigaction(SIGTERM, &on_term, nullptr) < 0)
		support::fail("sigaction");

	std::array<std::array<char, datagram_max>, batch> buffers{};
	std::array<iovec, batch> slots{};
	std::array<mmsghdr, batch> messages{};
	for (std::size_t i = 0; i < batch; ++i) {
		slots[i] = {buffers[i].data(), datagram_max};
		messages[i].msg_hdr.msg_iov = &slots[i];
		messages[i].msg_hdr.msg_iovlen = 1;
	}
	std::uint64_t received = 0;
	// Once stopping, take only what is already queued.
	int flags = MSG_WAITFORONE;
	for (;;) {
		const int n = recvmmsg(fd, messages.data(), batch, flags, nullptr);
		if (n > 0) {
			received += static_cast<std::uint64_t>(n);
		} else if (errno == EAGAIN || errno == EWOULDBLOCK) {
			if (flags == MSG_DONTWAIT)
				break;
		} else if (errno != EINTR) {
			support::fail("recvmmsg");
		}
		if (stopping != 0)
			flags = MSG_DONTWAIT;
	}
	std::printf("%llu\n", static_cast<unsigned long long>(received));
	return 0;
}
