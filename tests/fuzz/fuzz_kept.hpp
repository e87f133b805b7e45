// What the kept memory's fuzz target and the program that writes its seeds share.
#pragma once

#include <cstdint>

// The socket the target's server is on, and that the seeds were kept of.
constexpr std::uint32_t seeded_sock_id = 0x5eed;
