// echo_zer_udp: write the payload of every UDP datagram that reaches port
// 50001 on any IPv4 interface to standard output, byte for byte, in order of
// arrival, after a fixed banner.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace
{

// The UDP port listened on, on every IPv4 interface.
constexpr std::uint16_t port = 50001;
// Most payload bytes kept from one datagram; the kernel drops the rest.
constexpr std::size_t datagram_max = 1024;
// Datagrams taken from the socket and written out per pair of system calls.
constexpr std::size_t batch_size = 64;

constexpr std::string_view banner = "\n"
                                    "------------------------------------------------------------\n"
                                    "-----------------ECHO ZERBITZARIA---------------------------\n"
                                    "------------------------------------------------------------\n"
                                    "\n"
                                    "\n";
constexpr std::string_view status_text = "Zerbitzaria martxan";

[[noreturn]] void fail(const char *what)
{
	std::perror(what);
	std::exit(1);
}

// Blocks until standard output takes more: a parent may have left it
// non-blocking, and a full pipe is then a pause, not a failure.
void wait_writable()
{
	pollfd out{STDOUT_FILENO, POLLOUT, 0};
	while (poll(&out, 1, -1) < 0) {
		if (errno != EINTR)
			fail("Errorea datuak idaztean");
	}
}

// Writes every byte the vector points at, going on after short and
// interrupted writes. The vector is used up in the process.
void write_all(iovec *iov, std::size_t count)
{
	while (count > 0) {
		const ssize_t written = writev(STDOUT_FILENO, iov, static_cast<int>(count));
		if (written < 0) {
			if (errno == EINTR)
				continue;
			if (errno == EAGAIN || errno == EWOULDBLOCK) {
				wait_writable();
				continue;
			}
			fail("Errorea datuak idaztean");
		}
		auto done = static_cast<std::size_t>(written);
		while (count > 0 && done >= iov->iov_len) {
			done -= iov->iov_len;
			++iov;
			--count;
		}
		if (count > 0) {
			iov->iov_base = static_cast<char *>(iov->iov_base) + done;
			iov->iov_len -= done;
		}
	}
}

void write_text(std::string_view text)
{
	// writev only reads through iov_base; the cast drops a const it never uses.
	iovec iov{const_cast<char *>(text.data()), text.size()};
	write_all(&iov, 1);
}

} // namespace

int main()
{
	std::array<std::array<char, datagram_max>, batch_size> buffers{};
	std::array<iovec, batch_size> slots{};
	std::array<mmsghdr, batch_size> messages{};
	std::array<iovec, batch_size> out{};

	/* start-up */
	write_text(banner);

	const int sock = socket(AF_INET, SOCK_DGRAM, 0);
	if (sock < 0)
		fail("Errorea socketa sortzean");

	sockaddr_in local{};
	local.sin_family = AF_INET;
	local.sin_addr.s_addr = htonl(INADDR_ANY);
	local.sin_port = htons(port);
	if (bind(sock, reinterpret_cast<const sockaddr *>(&local), sizeof local) < 0)
		fail("Errorea socketari helbide bat esleitzean");

	write_text(status_text);

	for (std::size_t i = 0; i < batch_size; ++i) {
		slots[i] = {buffers[i].data(), datagram_max};
		messages[i].msg_hdr.msg_iov = &slots[i];
		messages[i].msg_hdr.msg_iovlen = 1;
	}

	/* receive loop */
	for (;;) {
		// Wait for one datagram, then take whatever else is queued already,
		// so a flood costs two system calls per batch instead of per datagram.
		const int received =
		    recvmmsg(sock, messages.data(), batch_size, MSG_WAITFORONE, nullptr);
		if (received < 0) {
			if (errno == EINTR)
				continue;
			fail("Errorea datuak jasotzean");
		}

		// Empty datagrams write nothing; leave them out of the vector.
		std::size_t pending = 0;
		for (std::size_t i = 0; i < static_cast<std::size_t>(received); ++i) {
			if (messages[i].msg_len > 0)
				out[pending++] = {buffers[i].data(), messages[i].msg_len};
		}
		write_all(out.data(), pending);
	}
}
