// The UDP socket the server receives on: handed over by the service manager,
// or made and bound here.
#pragma once

#include "handover.hpp"

#include <cstdint>

// The socket the service manager handed over, checked, or else a new IPv4
// datagram socket bound to the port on every interface; its receive queue
// made deep. A hand-over that cannot be right fails.
int open_socket(const Handover &handed);

// What tells this socket from another one made later: its inode's number.
std::uint32_t socket_id(int sock);

// Reads the kernel's count of datagrams it dropped for the socket into
// `drops`. False when the kernel keeps no such count.
bool read_drops(int sock, std::uint32_t &drops);

// Bytes the kernel holds in the socket's receive queue now, counted as it
// charges them: at least the payloads.
std::uint64_t queued_bytes(int sock);
