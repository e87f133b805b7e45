// The receiving thread: batches from the socket, straight out or into the
// backlog, and waiting for room there.
#include "receive.hpp"

#include "end.hpp"
#include "output.hpp"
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

// Where the batches go: the backlog, the writing thread that drains it, and
// the notices told while the backlog has no room.
struct Handing {
	Backlog &backlog;
	Batch &batch;
	Wakeups &wakeups;
	Notices &notices;
	bool nowait_works = true;
};

// A handed-over socket may be non-blocking: then its wait is a poll. False
// when the wait itself failed.
bool wait_readable(int sock)
{
	pollfd in{sock, POLLIN, 0};
	return poll(&in, 1, -1) >= 0 || errno == EINTR;
}

// One receive into the batch: the number of datagrams taken, or -1 with
// errno: EINTR, EAGAIN when none is queued, or the failure. Marked before
// it is made, so that what it takes is found if the server is killed
// before handing it all on.
int receive_batch(int sock, Handing &to, int flags)
{
	Batch &batch = to.batch;
	for (mmsghdr &message : batch.messages)
		message.msg_len = 0;
	batch.landing.taken.store(0);
	batch.landing.ring_head.store(to.backlog.at.head.load(std::memory_order_relaxed));
	batch.landing.pending.store(true);
	return recvmmsg(sock, batch.messages.data(), batch_size, flags, nullptr);
}

// A receive's error that is a failure, not a wait or an interrupt.
bool receive_failed(int error)
{
	return error != EINTR && error != EAGAIN && error != EWOULDBLOCK;
}

// Hands the payloads on, in order. While nothing waits in the backlog and
// no more is coming, straight to standard output, as far as it takes them
// without waiting; the rest into the backlog. A full batch means the socket
// is ahead and the next receive comes at once: the writing thread takes the
// write then, so that this thread goes straight back to the socket. While
// the backlog has no room, receiving stops and the kernel drops: meanwhile
// this thread waits for the writer and tells the notices. Wakes the writer
// where `wake` asks (whether it sleeps yet or not: a reading may be due),
// where no more is coming, or once enough waits.
Failure hand_on(Handing &to, iovec *iov, std::size_t count, bool more_coming, bool wake)
{
	std::uint64_t size = 0;
	for (std::size_t i = 0; i < count; ++i)
		size += iov[i].iov_len;
	std::size_t taken = 0;
	if (size > 0 && !more_coming && to.nowait_works && backlog_empty(to.backlog) &&
	    hold_shared_stream(to.notices)) {
		Landing &landing = to.batch.landing;
		landing.writing.store(size);
		const Wrote wrote = write_nowait(iov, count);
		taken = wrote.size;
		// Once refused, for good: the output is not one that can say.
		to.nowait_works = !wrote.nowait_refused;
		landing.taken.store(landing.taken.load(std::memory_order_relaxed) + taken);
		landing.writing.store(0);
		let_go_of_shared_stream(to.notices);
		if (wrote.failed)
			return wrote.failed;
	}
	if (taken == size)
		return wake ? wake_writer_anyway(to.wakeups) : Failure{};
	advance(iov, count, taken);
	size -= taken;
	// The kernel drops while this thread waits here, so its count is read
	// and told meanwhile.
	while (backlog_room(to.backlog) < size) {
		if (const Failure fault =
		        sleep_for_room(to.wakeups, to.backlog, size, ms_until_reading(to.notices)))
			return fault;
		if (const Failure fault = while_stalled(to.notices))
			return fault;
	}
	const std::uint64_t waiting = backlog_append(to.backlog, iov, count);
	if (wake)
		return wake_writer_anyway(to.wakeups);
	if (!more_coming || waiting >= wake_bytes)
		return wake_writer(to.wakeups);
	return {};
}

// Passes the payloads of `received` datagrams on, in order, and wakes the
// writer where it must be: `wake`, or a reading is due, which it makes.
Failure pass_on(Handing &to, std::size_t received, bool wake)
{
	std::uint32_t cut = 0;
	const std::size_t pending = batch_payloads(to.batch, received, 0, cut);
	wake = count_batch(to.notices, received, cut) || wake;
	const Failure fault =
	    hand_on(to, to.batch.payloads.data(), pending, received == batch_size, wake);
	to.batch.landing.pending.store(false);
	return fault;
}

// What the server before received into the batch and did not hand on, as
// the memory it left says: handed on first. Once the backlog's head has
// moved since, what was left of it is in the backlog already.
void pass_on_landed(Handing &to)
{
	Landing &landing = to.batch.landing;
	if (!landing.pending.load())
		return;
	if (to.backlog.at.head.load() == landing.ring_head.load()) {
		std::uint32_t cut = 0;
		const std::size_t pending =
		    batch_payloads(to.batch, batch_size, landing.taken.load(), cut);
		must(hand_on(to, to.batch.payloads.data(), pending, false, true));
	}
	landing.pending.store(false);
}

// What the socket holds at the stop is taken too, and no more than that:
// a flood that goes on must not keep the server from ending. Each datagram
// counts for more than its payload and less than the kernel charges it.
// Returns the error of a receive that failed, else 0.
int take_queued(int sock, Handing &to)
{
	std::uint64_t left = 0;
	must(queued_bytes(sock, left));
	while (left > 0) {
		const int received = receive_batch(sock, to, MSG_DONTWAIT);
		if (received < 0) {
			if (errno == EINTR)
				continue;
			return receive_failed(errno) ? errno : 0;
		}
		const auto count = static_cast<std::size_t>(received);
		must(pass_on(to, count, false));
		for (std::size_t i = 0; i < count; ++i)
			left -= std::min<std::uint64_t>(left, to.batch.messages[i].msg_len +
			                                          least_overhead);
		if (count < batch_size)
			return 0;
	}
	return 0;
}

} // namespace

// The receiving thread's loop: every failure but a receive's ends the
// process here; a receive's is handed to the writing thread (stop.hpp).
void receive_until_stopped(int sock, Held &held, Wakeups &wakeups, Notices &notices)
{
	Handing to{
	    .backlog = held.backlog, .batch = held.batch, .wakeups = wakeups, .notices = notices};
	// The vectors point into this process's memory; what else the batch
	// holds may be the server before's.
	for (std::size_t i = 0; i < batch_size; ++i) {
		to.batch.buffer_iov[i] = {to.batch.buffers[i].data(), datagram_max};
		msghdr &header = to.batch.messages[i].msg_hdr;
		header = {};
		header.msg_iov = &to.batch.buffer_iov[i];
		header.msg_iovlen = 1;
	}
	pass_on_landed(to);

	// While the socket is ahead, the writer may not have been woken for the
	// last batches (the backlog decides): the receive after a full batch only
	// looks, and when the socket turns out empty, the writer is woken before
	// the receive that waits.
	bool socket_ahead = false;
	int error = 0;
	while (error == 0 && !stop_requested()) {
		// Wait for one datagram, then take whatever else is queued already,
		// so a flood costs one receive per batch instead of per datagram.
		const int received =
		    receive_batch(sock, to, socket_ahead ? MSG_DONTWAIT : MSG_WAITFORONE);
		if (received > 0) {
			must(pass_on(to, static_cast<std::size_t>(received), false));
			socket_ahead = received == static_cast<int>(batch_size);
		} else if (received < 0 && receive_failed(errno)) {
			error = errno;
		} else if (received < 0 && errno != EINTR) {
			if (socket_ahead)
				must(pass_on(to, 0, true));
			else if (!wait_readable(sock))
				error = errno;
			socket_ahead = false;
		}
	}
	if (error == 0)
		error = take_queued(sock, to);

	// The last receive took nothing: no batch is landing.
	to.batch.landing.pending.store(false);
	// What was received is written out first: the writing thread ends the
	// process then, by the stop signal or with the failure's report. A
	// second stop signal ends it here at once.
	if (error != 0)
		receiver_failed(error);
	else
		receiver_stopped();
	wait_for_the_end();
}
