// The UDP socket the server receives on: handed over by the service manager,
// or made and bound here.
#pragma once

#include "handover.hpp"
#include "texts.hpp"

#include <cstdint>

struct Socket {
	int fd = -1;
	// What tells this socket from another one made later: its inode's number.
	std::uint32_t id = 0;
};

// The socket the service manager handed over, checked, or else a new IPv4
// datagram socket bound to the port on every interface; its receive queue
// made deep. A hand-over that cannot be right is a failure.
Failure open_socket(const Handover &handed, Socket &sock);

// Reads the kernel's count of datagrams it dropped for the socket into
// `drops`; `counted` false when the kernel keeps no such count.
Failure read_drops(int sock, std::uint32_t &drops, bool &counted);

// Bytes the kernel holds in the socket's receive queue now, counted as it
// charges them: at least the payloads.
Failure queued_bytes(int sock, std::uint64_t &bytes);
