// The batch the receiving thread takes from the socket in one call, and what
// it records of it until its payloads are all handed on: it lives in the
// memory that outlives the server under the service manager, so a batch
// received by a server killed before it handed the batch on is not lost.
#pragma once

#include "tunables.hpp"

#include <sys/socket.h>
#include <sys/uio.h>

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>

// A receive made into the batch, and how far its payloads were handed on.
// Before each receive the lengths are cleared and `pending` set; once every
// payload is out or in the backlog, `pending` is cleared. A server handed
// the memory finds the batch's payloads from `taken` on still to hand on,
// unless the backlog's head has moved past `ring_head`: then they are in it.
struct InFlight {
	std::atomic<bool> pending{false};
	std::atomic<std::uint64_t> ring_head{0}; // the backlog's head before the receive
	std::atomic<std::uint64_t> taken{0};     // payload bytes written straight out
	std::atomic<std::uint64_t> writing{0};   // bytes of a write straight out in flight
};

struct Batch {
	InFlight in_flight;
	std::array<std::array<char, datagram_max>, batch_size> buffers;
	std::array<iovec, batch_size> buffer_iov;
	std::array<mmsghdr, batch_size> messages;
	std::array<iovec, batch_size> payloads;
};

// The payloads of the batch's first `received` datagrams, from the `skip`th
// byte on, in the batch's vector; counts those cut. Returns the vector's length.
std::size_t batch_payloads(Batch &batch, std::size_t received, std::uint64_t skip,
                           std::uint32_t &cut);
