// The most one default UDP socket on the server's port can take: receives in
// batches of the server's size, into buffers of the server's size, and writes
// nothing. On SIGTERM it prints how many datagrams it received.
#include "support/facts.hpp"
#include "support/fail.hpp"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>

namespace
{

constexpr std::size_t batch = facts::batch_size;
constexpr std::size_t datagram_max = facts::datagram_max;

volatile std::sig_atomic_t received = 0;

void report(int /*signal*/)
{
	// Only async-signal-safe calls here.
	std::array<char, 24> text{};
	std::size_t at = text.size();
	text[--at] = '\n';
	auto left = static_cast<unsigned long>(received);
	do {
		text[--at] = static_cast<char>('0' + left % 10);
		left /= 10;
	} while (left != 0);
	const ssize_t ignored = write(STDOUT_FILENO, text.data() + at, text.size() - at);
	(void)ignored;
	_exit(0);
}

} // namespace

int main()
{
	const int fd = socket(AF_INET, SOCK_DGRAM, 0);
	if (fd < 0)
		support::fail("socket");
	sockaddr_in local{};
	local.sin_family = AF_INET;
	local.sin_addr.s_addr = htonl(INADDR_ANY);
	local.sin_port = htons(facts::port);
	if (bind(fd, reinterpret_cast<const sockaddr *>(&local), sizeof local) < 0)
		support::fail("bind");
	struct sigaction on_term {
	};
	on_term.sa_handler = report;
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
	for (;;) {
		const int n = recvmmsg(fd, messages.data(), batch, MSG_WAITFORONE, nullptr);
		if (n < 0) {
			if (errno == EINTR)
				continue;
			support::fail("recvmmsg");
		}
		received = received + n;
	}
}
