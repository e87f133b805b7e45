// The payloads of a batch, as a vector for one write or one copy.
#include "batch.hpp"

#include <algorithm>

std::size_t batch_payloads(Batch &batch, std::size_t received, std::uint64_t skip,
                           std::uint32_t &cut)
{
	// Empty datagrams write nothing; leave them out of the vector.
	std::size_t pending = 0;
	for (std::size_t i = 0; i < received; ++i) {
		const mmsghdr &message = batch.messages[i];
		if ((message.msg_hdr.msg_flags & MSG_TRUNC) != 0)
			++cut;
		const std::size_t skipped = std::min<std::uint64_t>(skip, message.msg_len);
		skip -= skipped;
		if (message.msg_len > skipped)
			batch.payloads[pending++] = {batch.buffers[i].data() + skipped,
			                             message.msg_len - skipped};
	}
	return pending;
}
