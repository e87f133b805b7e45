// Writes the seeds of fuzz_kept: the fronts (kept::ring_offset bytes) of
// memories laid out as the server lays a new one out, each then left in a
// state a server leaves one in, a file each, named for it.
// Usage: fuzz_kept_seeds DIRECTORY
#include "tests/fuzz/fuzz_kept.hpp"

#include "src/backlog.hpp"
#include "src/batch.hpp"
#include "src/kept.hpp"

#include <array>
#include <cstdint>
#include <cstdio>
#include <new>
#include <string>

namespace
{

constexpr std::uint64_t lap = backlog_size;
constexpr std::uint64_t mib = std::uint64_t{1} << 20;

// A memory as a server leaves it: its positions, and a batch received into
// it (payloads of `lengths`, where any) with how far they were handed on.
struct Seed {
	const char *name;
	std::uint64_t tail = 0;
	std::uint64_t head = 0;
	std::uint64_t restarted_at = 0;
	std::uint64_t writing_to = 0;
	std::array<unsigned int, 6> lengths{};
	std::uint64_t ring_head = 0;
	std::uint64_t taken = 0;
	std::uint64_t writing = 0;
	std::uint64_t magic = kept::magic;
	std::uint32_t sock_id = seeded_sock_id;
	std::uint32_t failed = 0;
};

constexpr std::array<unsigned int, 6> a_few{120, 0, 1024, 37, 500, 3}; // 1684 bytes

constexpr std::array seeds{
    Seed{.name = "new"},
    Seed{.name = "held", .tail = 1000, .head = 71000},
    Seed{.name = "writing",
         .tail = 3 * mib,
         .head = 3 * mib + 600000,
         .writing_to = 3 * mib + write_max},
    // Emptied, then begun again at the next lap; the tail not moved there yet.
    Seed{.name = "restarted", .tail = 3 * mib + 123, .head = lap + 20000, .restarted_at = lap},
    // Killed as it began again at the front: the restart stored, the head not.
    Seed{.name = "restart-begun", .tail = 5 * mib + 7, .head = 5 * mib + 7, .restarted_at = lap},
    // Across the ring's end, with a write across it in flight.
    Seed{.name = "wrapped",
         .tail = 2 * lap - 100000,
         .head = 2 * lap + 300000,
         .writing_to = 2 * lap - 100000 + write_max},
    Seed{.name = "full", .tail = 5 * lap + 12345, .head = 5 * lap + 12345 + backlog_capacity},
    // Part of the batch written straight out, the write of the rest in flight.
    Seed{.name = "batch",
         .tail = 2 * mib,
         .head = 2 * mib,
         .lengths = a_few,
         .ring_head = 2 * mib,
         .taken = 150,
         .writing = 1684 - 150},
    // That write counted as taken, its mark not cleared yet.
    Seed{.name = "batch-counted",
         .tail = 2 * mib,
         .head = 2 * mib,
         .lengths = a_few,
         .ring_head = 2 * mib,
         .taken = 150 + 600,
         .writing = 1684 - 150},
    // The batch's payloads appended to the ring already, behind others.
    Seed{.name = "batch-in-ring",
         .head = 4096 + 2 * 1024 + 9,
         .lengths = {1024, 1024, 9},
         .ring_head = 4096},
    Seed{.name = "other-socket", .tail = 1000, .head = 71000, .sock_id = seeded_sock_id + 1},
    Seed{.name = "unsealed", .tail = 1000, .head = 71000, .magic = kept::unsealed_magic},
    Seed{.name = "failed", .tail = 1000, .head = 71000, .failed = 1},
};

alignas(64) std::array<char, kept::ring_offset> front;

// Laid out as the server's lay_out lays a memory out, then left as `seed` says.
void lay_out(const Seed &seed)
{
	front.fill(0);
	new (front.data()) kept::Header{.magic = seed.magic,
	                                .size = kept::memory_size,
	                                .sock_id = seed.sock_id,
	                                .failed = seed.failed,
	                                .positions = {}};
	new (front.data() + kept::batch_offset) Batch{};
	auto &header = *std::launder(reinterpret_cast<kept::Header *>(front.data()));
	auto &batch = *std::launder(reinterpret_cast<Batch *>(front.data() + kept::batch_offset));
	Positions &at = header.positions;
	at.head.store(seed.head);
	at.restarted_at.store(seed.restarted_at);
	at.tail.store(seed.tail);
	at.writing_to.store(seed.writing_to);
	bool pending = false;
	for (std::size_t datagram = 0; datagram < seed.lengths.size(); ++datagram) {
		const unsigned int length = seed.lengths[datagram];
		for (unsigned int i = 0; i < length; ++i)
			batch.buffers[datagram][i] = static_cast<char>('a' + (datagram + i) % 26);
		batch.messages[datagram].msg_len = length;
		pending = pending || length > 0;
	}
	batch.in_flight.pending.store(pending);
	batch.in_flight.ring_head.store(seed.ring_head);
	batch.in_flight.taken.store(seed.taken);
	batch.in_flight.writing.store(seed.writing);
}

} // namespace

int main(int argc, char **argv)
{
	if (argc != 2) {
		(void)std::fprintf(stderr, "usage: fuzz_kept_seeds DIRECTORY\n");
		return 2;
	}
	for (const Seed &seed : seeds) {
		lay_out(seed);
		const std::string path = std::string(argv[1]) + "/" + seed.name;
		std::FILE *file = std::fopen(path.c_str(), "wb");
		if (file == nullptr ||
		    std::fwrite(front.data(), 1, front.size(), file) != front.size() ||
		    std::fclose(file) != 0) {
			std::perror(path.c_str());
			return 1;
		}
	}
	return 0;
}
