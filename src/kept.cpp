// The kept memory's check: each field read from the bytes, as unsigned
// numbers, before anything relies on it.
#include "kept.hpp"

#include <algorithm>
#include <cstring>

namespace
{

template <typename T> T field(std::span<const char> bytes, std::size_t offset)
{
	T value{};
	std::memcpy(&value, bytes.data() + offset, sizeof value);
	return value;
}

// The positions as they lie, and what they say of the ring.
struct Ring {
	std::uint64_t head;
	std::uint64_t from; // where the writer drains from
	std::uint64_t writing_to;
};

// The ring's positions, when they fit: every one at most `position_max`,
// the producer's restart on a lap's boundary and less than a lap ahead of
// the tail, at most the ring's capacity held, and a write in flight inside
// what is held and at most a write's worth.
bool ring_of(std::span<const char> header, Ring &ring)
{
	constexpr std::size_t at = offsetof(kept::Header, positions);
	const auto head = field<std::uint64_t>(header, at + offsetof(Positions, head));
	const auto restarted_at =
	    field<std::uint64_t>(header, at + offsetof(Positions, restarted_at));
	const auto tail = field<std::uint64_t>(header, at + offsetof(Positions, tail));
	const auto writing_to = field<std::uint64_t>(header, at + offsetof(Positions, writing_to));
	// A producer killed as it began again at the front had not stored the
	// head yet: the ring was empty then, and a restart that far ahead of it is none.
	const bool restart_begun = restarted_at > head && tail == head;
	if (head > kept::position_max || tail > head || (restarted_at > head && !restart_begun) ||
	    writing_to > head || restarted_at % backlog_size != 0 ||
	    (restarted_at > tail && restarted_at - tail >= backlog_size))
		return false;
	const std::uint64_t from = restart_begun ? tail : std::max(tail, restarted_at);
	if (head - from > backlog_capacity ||
	    (writing_to != 0 && (writing_to < from || writing_to - from > write_max)))
		return false;
	ring = {.head = head, .from = from, .writing_to = writing_to};
	return true;
}

// The batch record, when it fits: each length at most a datagram's, what was
// written straight out and what was in flight each at most what it received, and
// a receive that began at most where the ring's head is now. Adds to `held`
// what is still to hand on, to `again` what may show twice.
bool batch_of(std::span<const char> batch, const Ring &ring, std::uint64_t &held,
              std::uint64_t &again)
{
	constexpr std::size_t in_flight = offsetof(Batch, in_flight);
	const auto pending = field<std::uint8_t>(batch, in_flight + offsetof(InFlight, pending));
	const auto ring_head =
	    field<std::uint64_t>(batch, in_flight + offsetof(InFlight, ring_head));
	const auto taken = field<std::uint64_t>(batch, in_flight + offsetof(InFlight, taken));
	const auto writing = field<std::uint64_t>(batch, in_flight + offsetof(InFlight, writing));
	std::uint64_t received = 0;
	for (std::size_t i = 0; i < batch_size; ++i) {
		const auto length =
		    field<unsigned int>(batch, offsetof(Batch, messages) + i * sizeof(mmsghdr) +
		                                   offsetof(mmsghdr, msg_len));
		if (length > datagram_max)
			return false;
		received += length;
	}
	// A write straight out counts what it took before it clears what was in
	// flight: a kill between leaves both, the sum more than was received.
	if (pending > 1 || ring_head > ring.head || taken > received || writing > received)
		return false;
	// Once the ring's head moved past the receive, what was left of it is in the ring.
	if (pending == 1 && ring_head == ring.head)
		held += received - taken;
	if (pending == 1)
		again += writing;
	return true;
}

} // namespace

kept::Verdict kept::check(std::span<const char> front, std::uint32_t sock_id)
{
	Verdict verdict{.take = false, .sound = false, .held = 0, .again = 0};
	if (front.size() < sizeof(Header))
		return verdict;
	const auto mark = field<std::uint64_t>(front, offsetof(Header, magic));
	Ring ring{};
	if ((mark != magic && mark != unsealed_magic) ||
	    field<std::uint64_t>(front, offsetof(Header, size)) != memory_size ||
	    !ring_of(front.first(sizeof(Header)), ring))
		return verdict;
	verdict.sound = true;
	verdict.held = ring.head - ring.from;
	verdict.again = ring.writing_to != 0 ? ring.writing_to - ring.from : 0;
	// The header alone counts what the ring holds; the batch's record tells the rest.
	if (front.size() < ring_offset)
		return verdict;
	if (!batch_of(front.subspan(batch_offset, sizeof(Batch)), ring, verdict.held,
	              verdict.again))
		return {.take = false, .sound = false, .held = 0, .again = 0};
	const bool ours =
	    mark == magic && field<std::uint32_t>(front, offsetof(Header, sock_id)) == sock_id;
	verdict.take = ours && field<std::uint32_t>(front, offsetof(Header, failed)) == 0;
	return verdict;
}

void kept::settle(Header &header, Batch &batch)
{
	// Loads and stores: an exchange of 64 bits is a library call where the
	// processor has no such instruction (armel).
	Positions &positions = header.positions;
	positions.writing_to.store(0);
	batch.in_flight.writing.store(0);
	if (positions.restarted_at.load() > positions.head.load())
		positions.restarted_at.store(0);
}
