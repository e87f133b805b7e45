// A network namespace of the process's own, for tests and the benchmark.
#pragma once

namespace support
{

// Moves this process (and the children it starts later) into a new network
// namespace with loopback up, so the host's port 50001 does not matter.
// Returns false, changing nothing, when the system does not allow it.
bool enter_private_network();

} // namespace support
