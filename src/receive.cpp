#include "receive.hpp"

#include "output.hpp"
#include "report.hpp"

#include <sys/socket.h>

#include <array>
#include <cerrno>
#include <cstddef>

namespace
{

// Most payload bytes kept from one datagram; the kernel drops the rest.
constexpr std::size_t datagram_max = 1024;
// Datagrams taken from the socket per receive call.
constexpr std::size_t batch_size = 64;

} // namespace

void receive_forever(int sock, Backlog &backlog)
{
	std::array<std::array<char, datagram_max>, batch_size> buffers{};
	std::array<iovec, batch_size> buffer_iov{};
	std::array<mmsghdr, batch_size> messages{};
	std::array<iovec, batch_size> payloads{};
	for (std::size_t i = 0; i < batch_size; ++i) {
		buffer_iov[i] = {buffers[i].data(), datagram_max};
		messages[i].msg_hdr.msg_iov = &buffer_iov[i];
		messages[i].msg_hdr.msg_iovlen = 1;
	}

	bool nowait_works = true;
	for (;;) {
		// Wait for one datagram, then take whatever else is queued already,
		// so a flood costs one receive per batch instead of per datagram.
		const int received =
		    recvmmsg(sock, messages.data(), batch_size, MSG_WAITFORONE, nullptr);
		if (received < 0) {
			if (errno == EINTR)
				continue;
			fail(failure::receiving);
		}
		if (after_batch(*backlog.notices, static_cast<std::size_t>(received)))
			wake_writer(backlog);

		// Empty datagrams write nothing; leave them out of the vector.
		std::size_t pending = 0;
		std::size_t size = 0;
		for (std::size_t i = 0; i < static_cast<std::size_t>(received); ++i) {
			if (messages[i].msg_len > 0) {
				payloads[pending++] = {buffers[i].data(), messages[i].msg_len};
				size += messages[i].msg_len;
			}
		}
		if (pending == 0)
			continue;

		// Straight out while nothing waits in the backlog (order), else behind it.
		std::size_t taken = 0;
		if (nowait_works && backlog_empty(backlog))
			taken = write_nowait(payloads.data(), pending, nowait_works);
		if (taken < size)
			append(backlog, payloads.data(), pending, taken);
	}
}
