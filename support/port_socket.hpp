// A UDP socket on the server's port, as the server binds it or as a service
// manager holds it for the server, and the depth of its queue.
#pragma once

#include "support/facts.hpp"

#include <cstdint>

namespace support
{

// A UDP socket bound to `port` on every IPv4 interface, closed on exec;
// -1, with errno set, when it cannot be made.
int bind_udp_port(std::uint16_t port = facts::port);

// The size of `fd`'s receive queue as the kernel reports it (twice what was
// granted, its own overhead counted); -1 when it cannot be read.
int receive_queue(int fd);

} // namespace support
