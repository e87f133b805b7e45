// The receiving thread: batches from the socket, out or into the backlog.
#include "receive.hpp"

#include "output.hpp"
#include "report.hpp"
#include "socket.hpp"
#include "stop.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstddef>
#include <cstdint>

namespace
{

// Most payload bytes kept from one datagram; the kernel drops the rest.
constexpr std::size_t datagram_max = 1024;
// Datagrams taken from the socket per receive call.
constexpr std::size_t batch_size = 64;
// Less than the kernel charges a queued datagram beyond its payload.
constexpr std::uint64_t least_overhead = 256;

struct Batch {
	std::array<std::array<char, datagram_max>, batch_size> buffers{};
	std::array<iovec, batch_size> buffer_iov{};
	std::array<mmsghdr, batch_size> messages{};
	std::array<iovec, batch_size> payloads{};
	bool nowait_works = true;
};

// Receiving has failed: what was received is written out first, by the
// writing thread, which then ends the server with the report.
[[noreturn]] void receiving_failed(Backlog &backlog)
{
	receiver_failed(errno);
	wake_writer(backlog);
	for (;;)
		pause();
}

// A handed-over socket may be non-blocking: then its wait is a poll.
void wait_readable(int sock, Backlog &backlog)
{
	pollfd in{sock, POLLIN, 0};
	if (poll(&in, 1, -1) < 0 && errno != EINTR)
		receiving_failed(backlog);
}

// One receive into the batch: the number of datagrams taken, or -1 with
// errno EINTR or, when none is queued, EAGAIN. Any other failure ends it.
int receive_batch(int sock, Batch &batch, int flags, Backlog &backlog)
{
	const int received = recvmmsg(sock, batch.messages.data(), batch_size, flags, nullptr);
	if (received < 0 && errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK)
		receiving_failed(backlog);
	return received;
}

// Hands the payloads of `received` datagrams on, in order.
void hand_on(Batch &batch, std::size_t received, Backlog &backlog, Notices &notices)
{
	// Empty datagrams write nothing; leave them out of the vector.
	std::size_t pending = 0;
	std::size_t size = 0;
	std::uint32_t cut = 0;
	for (std::size_t i = 0; i < received; ++i) {
		const mmsghdr &message = batch.messages[i];
		if ((message.msg_hdr.msg_flags & MSG_TRUNC) != 0)
			++cut;
		if (message.msg_len > 0) {
			batch.payloads[pending++] = {batch.buffers[i].data(), message.msg_len};
			size += message.msg_len;
		}
	}
	if (makes_reading_due(notices, received, cut))
		wake_writer(backlog);
	if (pending == 0)
		return;

	// A full batch: the socket is ahead, and the next receive comes at once.
	// The writing thread takes the write then, so that this thread goes
	// straight back to the socket. Otherwise straight out while nothing
	// waits in the backlog (order), else behind it.
	const bool socket_ahead = received == batch_size;
	std::size_t taken = 0;
	if (!socket_ahead && batch.nowait_works && backlog_empty(backlog))
		taken = write_nowait(batch.payloads.data(), pending, batch.nowait_works);
	if (taken < size)
		put_in(backlog, notices, batch.payloads.data(), pending, taken, socket_ahead);
}

// What the socket holds at the stop is taken too, and no more than that:
// a flood that goes on must not keep the server from ending. Each datagram
// counts for more than its payload and less than the kernel charges it.
void take_queued(int sock, Batch &batch, Backlog &backlog, Notices &notices)
{
	std::uint64_t left = queued_bytes(sock);
	while (left > 0) {
		const int received = receive_batch(sock, batch, MSG_DONTWAIT, backlog);
		if (received < 0) {
			if (errno == EINTR)
				continue;
			return;
		}
		const auto count = static_cast<std::size_t>(received);
		hand_on(batch, count, backlog, notices);
		for (std::size_t i = 0; i < count; ++i)
			left -= std::min<std::uint64_t>(left,
			                                batch.messages[i].msg_len + least_overhead);
		if (count < batch_size)
			return;
	}
}

} // namespace

void receive_until_stopped(int sock, Backlog &backlog, Notices &notices)
{
	Batch batch;
	for (std::size_t i = 0; i < batch_size; ++i) {
		batch.buffer_iov[i] = {batch.buffers[i].data(), datagram_max};
		batch.messages[i].msg_hdr.msg_iov = &batch.buffer_iov[i];
		batch.messages[i].msg_hdr.msg_iovlen = 1;
	}

	// While the socket is ahead, the writer may not have been woken for the
	// last batches (the backlog decides): the receive after a full batch only
	// looks, and when the socket turns out empty, the writer is woken before
	// the receive that waits.
	bool socket_ahead = false;
	while (!stop_requested()) {
		// Wait for one datagram, then take whatever else is queued already,
		// so a flood costs one receive per batch instead of per datagram.
		const int received = receive_batch(
		    sock, batch, socket_ahead ? MSG_DONTWAIT : MSG_WAITFORONE, backlog);
		if (received > 0) {
			hand_on(batch, static_cast<std::size_t>(received), backlog, notices);
			socket_ahead = received == static_cast<int>(batch_size);
		} else if (received < 0 && errno != EINTR) {
			if (socket_ahead)
				wake_writer(backlog);
			else
				wait_readable(sock, backlog);
			socket_ahead = false;
		}
	}
	take_queued(sock, batch, backlog, notices);

	receiver_stopped();
	wake_writer(backlog);
	// The writing thread ends the process once all is written; a second
	// stop signal ends it here at once.
	for (;;)
		pause();
}
