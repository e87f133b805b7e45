// The receiving thread: batches from the socket, straight out or into the
// backlog, and waiting for room there.
#include "receive.hpp"

#include "end.hpp"
#include "lines.hpp"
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

// What the receiving thread works with: the backlog and the batch in the
// held memory, the writing thread's wake-ups, the notices told while the
// backlog has no room, and whether standard output takes writes that do not
// wait, which the first such write refused says for good.
struct Receiver {
	Backlog &backlog;
	Batch &batch;
	Wakeups &wakeups;
	Notices &notices;
	bool straight_out_works = true;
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
int receive_batch(int sock, Receiver &receiver, int flags)
{
	Batch &batch = receiver.batch;
	for (mmsghdr &message : batch.messages)
		message.msg_len = 0;
	batch.in_flight.taken.store(0);
	batch.in_flight.ring_head.store(
	    receiver.backlog.positions.head.load(std::memory_order_relaxed));
	batch.in_flight.pending.store(true);
	return recvmmsg(sock, batch.messages.data(), batch_size, flags, nullptr);
}

// A receive's error that is a failure, not a wait or an interrupt.
bool receive_failed(int error)
{
	return error != EINTR && error != EAGAIN && error != EWOULDBLOCK;
}

// Hands the payloads on, in order. While nothing waits in the backlog and
// no more is coming, once the status text is out, straight to standard
// output, as far as it takes them without waiting; the rest into the
// backlog. A full batch means the socket is ahead and the next receive
// comes at once: the writing thread takes the write then, so that this
// thread goes straight back to the socket. While the backlog has no room,
// receiving stops and the kernel drops: meanwhile this thread waits for the
// writer and tells the notices. Wakes the writer where `wake` asks (whether
// it sleeps yet or not: a reading may be due), where no more is coming, or
// once enough waits.
Failure straight_out_or_backlog(Receiver &receiver, iovec *iov, std::size_t count, bool more_coming,
                                bool wake)
{
	std::uint64_t size = 0;
	for (std::size_t i = 0; i < count; ++i)
		size += iov[i].iov_len;
	std::size_t taken = 0;
	if (size > 0 && !more_coming && receiver.straight_out_works &&
	    backlog_empty(receiver.backlog) && announced() && lines::take_shared_stream()) {
		InFlight &in_flight = receiver.batch.in_flight;
		in_flight.writing.store(size);
		const Wrote wrote = write_nowait(iov, count);
		taken = wrote.size;
		// Once refused, for good: the output is not one that can say.
		receiver.straight_out_works = !wrote.nowait_refused;
		in_flight.taken.store(in_flight.taken.load(std::memory_order_relaxed) + taken);
		in_flight.writing.store(0);
		lines::let_go_of_shared_stream();
		if (wrote.failed)
			return wrote.failed;
	}
	if (taken == size)
		return wake ? wake_writer(receiver.wakeups) : Failure{};
	advance(iov, count, taken);
	size -= taken;
	// The kernel drops while this thread waits here, so its count is read
	// and told meanwhile.
	while (backlog_room(receiver.backlog) < size) {
		if (const Failure fault = sleep_for_room(receiver.wakeups, receiver.backlog, size,
		                                         ms_until_reading(receiver.notices)))
			return fault;
		if (const Failure fault = while_stalled(receiver.notices))
			return fault;
	}
	const std::uint64_t waiting = backlog_append(receiver.backlog, iov, count);
	if (wake)
		return wake_writer(receiver.wakeups);
	if (!more_coming || waiting >= wake_bytes)
		return wake_writer_if_asleep(receiver.wakeups);
	return {};
}

// Passes the payloads of `received` datagrams on, in order, and wakes the
// writer where it must be: `wake`, or a reading is due, which it makes.
Failure hand_on_batch(Receiver &receiver, std::size_t received, bool wake)
{
	std::uint32_t cut = 0;
	const std::size_t pending = batch_payloads(receiver.batch, received, 0, cut);
	wake = count_batch(receiver.notices, received, cut) || wake;
	const Failure fault = straight_out_or_backlog(receiver, receiver.batch.payloads.data(),
	                                              pending, received == batch_size, wake);
	receiver.batch.in_flight.pending.store(false);
	return fault;
}

// What the server before received into the batch and did not hand on, as
// the memory it left says: handed on first. Once the backlog's head has
// moved since, what was left of it is in the backlog already.
void hand_on_in_flight(Receiver &receiver)
{
	InFlight &in_flight = receiver.batch.in_flight;
	if (!in_flight.pending.load())
		return;
	if (receiver.backlog.positions.head.load() == in_flight.ring_head.load()) {
		std::uint32_t cut = 0;
		const std::size_t pending =
		    batch_payloads(receiver.batch, batch_size, in_flight.taken.load(), cut);
		must(straight_out_or_backlog(receiver, receiver.batch.payloads.data(), pending,
		                             false, true));
	}
	in_flight.pending.store(false);
}

// What the socket holds at the stop is taken too, and no more than that:
// a flood that goes on must not keep the server from ending. Each datagram
// counts for more than its payload and less than the kernel charges it.
// Returns the error of a receive that failed, else 0.
int take_queued(int sock, Receiver &receiver)
{
	std::uint64_t left = 0;
	must(queued_bytes(sock, left));
	while (left > 0) {
		const int received = receive_batch(sock, receiver, MSG_DONTWAIT);
		if (received < 0) {
			if (errno == EINTR)
				continue;
			return receive_failed(errno) ? errno : 0;
		}
		const auto count = static_cast<std::size_t>(received);
		must(hand_on_batch(receiver, count, false));
		for (std::size_t i = 0; i < count; ++i)
			left -= std::min<std::uint64_t>(left, receiver.batch.messages[i].msg_len +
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
	Receiver receiver{
	    .backlog = held.backlog, .batch = held.batch, .wakeups = wakeups, .notices = notices};
	// The vectors point into this process's memory; what else the batch
	// holds may be the server before's.
	for (std::size_t i = 0; i < batch_size; ++i) {
		receiver.batch.buffer_iov[i] = {receiver.batch.buffers[i].data(), datagram_max};
		msghdr &header = receiver.batch.messages[i].msg_hdr;
		header = {};
		header.msg_iov = &receiver.batch.buffer_iov[i];
		header.msg_iovlen = 1;
	}
	hand_on_in_flight(receiver);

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
		    receive_batch(sock, receiver, socket_ahead ? MSG_DONTWAIT : MSG_WAITFORONE);
		if (received > 0) {
			must(hand_on_batch(receiver, static_cast<std::size_t>(received), false));
			socket_ahead = received == static_cast<int>(batch_size);
		} else if (received < 0 && receive_failed(errno)) {
			error = errno;
		} else if (received < 0 && errno != EINTR) {
			if (socket_ahead)
				must(hand_on_batch(receiver, 0, true));
			else if (!wait_readable(sock))
				error = errno;
			socket_ahead = false;
		}
	}
	if (error == 0)
		error = take_queued(sock, receiver);

	// The last receive took nothing: no batch is in_flight.
	receiver.batch.in_flight.pending.store(false);
	// What was received is written out first: the writing thread ends the
	// process then, by the stop signal or with the failure's report. A
	// second stop signal ends it here at once.
	if (error != 0)
		receiver_failed(error);
	else
		receiver_stopped();
	wait_for_the_end();
}
