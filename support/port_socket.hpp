// A UDP socket on the server's port, as the server binds it or as a service
// manager holds it for the server.
#pragma once

#include "support/facts.hpp"

#include <cstdint>

namespace support
{

// A UDP socket bound to `port` on every IPv4 interface, closed on exec;
// -1, with errno set, when it cannot be made.
int bind_udp_port(std::uint16_t port = facts::port);

} // namespace support
