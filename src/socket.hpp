// The UDP socket the server receives on.
#pragma once

#include <cstdint>

// Makes an IPv4 datagram socket bound to the port on every interface.
int open_socket();

// Reads the kernel's count of datagrams it dropped for the socket into
// `drops`. False when the kernel keeps no such count.
bool read_drops(int sock, std::uint32_t &drops);
