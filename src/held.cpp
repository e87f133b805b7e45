// The memory held for the next server: laid out, made, checked and taken over.
#include "held.hpp"

#include "report.hpp"
#include "socket.hpp"

#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>

namespace
{

// Tells this server's memory from anything else handed over under its name.
constexpr std::uint64_t magic = 0x31646c65687a6365; // "eczheld1"

// At the front of the memory; the batch follows it, then the ring.
struct Header {
	std::uint64_t magic;
	std::uint64_t size;    // of the whole memory, as this build lays it out
	std::uint32_t sock_id; // the socket its bytes were received on
	Positions positions;
};

constexpr std::size_t round_up(std::size_t size, std::size_t to)
{
	return (size + to - 1) / to * to;
}

constexpr std::size_t batch_offset = round_up(sizeof(Header), alignof(Batch));
// The ring begins on a boundary of its release units, so that whole pages
// of every size Linux uses go back.
constexpr std::size_t ring_offset = round_up(batch_offset + sizeof(Batch), std::size_t{64} << 10);
constexpr std::size_t memory_size = ring_offset + backlog_size;

// `fd`'s memory, or anonymous memory when -1; nullptr when it cannot be mapped.
char *map(int fd)
{
	const int flags = fd < 0 ? MAP_PRIVATE | MAP_ANONYMOUS : MAP_SHARED;
	// Reserved once; a page is taken from the system only when first filled.
	void *memory =
	    mmap(nullptr, memory_size, PROT_READ | PROT_WRITE, flags | MAP_NORESERVE, fd, 0);
	if (memory == MAP_FAILED)
		return nullptr;
	// Huge pages would make a few bytes held cost 2 MiB, and stay after
	// release: where the kernel uses them unasked, they are refused here.
	// A kernel without them says EINVAL, which leaves nothing to refuse.
	if (madvise(memory, memory_size, MADV_NOHUGEPAGE) < 0 && errno != EINVAL)
		fail(failure::taking_memory);
	return static_cast<char *>(memory);
}

Header &header_of(char *memory)
{
	return *std::launder(reinterpret_cast<Header *>(memory));
}

// A new memory, its header made: in a memfd kept with the manager where one
// can be, else anonymous. `shared` says which.
char *new_memory(std::uint32_t sock_id, bool under_manager, bool &shared)
{
	char *memory = nullptr;
	shared = false;
	if (under_manager) {
		const int fd = memfd_create("echo_zer_udp backlog", MFD_CLOEXEC);
		if (fd >= 0 && ftruncate(fd, static_cast<off_t>(memory_size)) == 0 &&
		    (memory = map(fd)) != nullptr) {
			shared = keep_with_manager(fd, Kept::backlog);
			if (!shared) {
				(void)munmap(memory, memory_size);
				memory = nullptr;
			}
		}
		if (fd >= 0)
			close(fd);
	}
	if (memory == nullptr && (memory = map(-1)) == nullptr)
		fail(failure::taking_memory);
	new (memory)
	    Header{.magic = magic, .size = memory_size, .sock_id = sock_id, .positions = {}};
	new (memory + batch_offset) Batch{};
	return memory;
}

// The bytes a handed-over memory holds for the writer, as far as they can
// be told: 0 where it is not laid out as this server lays it.
std::uint64_t held_bytes(const Header &header)
{
	const Positions &at = header.positions;
	if (header.magic != magic || header.size != memory_size || !backlog_sound(at))
		return 0;
	return at.head.load() - std::max(at.tail.load(), at.restarted_at.load());
}

// The memory the server before left, mapped, when it checks out as this
// server's to take over: the same layout, the same socket, positions inside
// the ring. Else nullptr, told.
char *taken_over(int fd, std::uint32_t sock_id, Notices &notices)
{
	struct stat about {
	};
	char *memory = nullptr;
	if (fstat(fd, &about) == 0 && about.st_size == static_cast<off_t>(memory_size))
		memory = map(fd);
	close(fd);
	if (memory == nullptr) {
		tell_bytes(notices, notice::kept_refused, 0);
		return nullptr;
	}
	const Header &header = header_of(memory);
	if (header.magic == magic && header.size == memory_size && header.sock_id == sock_id &&
	    backlog_sound(header.positions))
		return memory;
	// A memory of this layout that holds nothing loses nothing: not worth a notice.
	const std::uint64_t held = held_bytes(header);
	const bool ours = header.magic == magic && header.size == memory_size;
	if (held > 0 || !ours)
		tell_bytes(notices, notice::kept_refused, held);
	(void)munmap(memory, memory_size);
	return nullptr;
}

// What the killed server was writing when it ended may be written again:
// its size, told once, and the marks cleared.
void tell_repeats(Header &header, Batch &batch, Notices &notices)
{
	Positions &at = header.positions;
	// Before the threads run, so a load and a store: an exchange of 64 bits
	// is a library call where the processor has no such instruction (armel).
	const std::uint64_t writing_to = at.writing_to.load();
	at.writing_to.store(0);
	// Where the writer wrote from: the front of the lap, where it began again
	// there and the tail is still a lap behind.
	std::uint64_t from = at.tail.load();
	const std::uint64_t restarted_at = at.restarted_at.load();
	if (restarted_at > from && restarted_at <= at.head.load())
		from = restarted_at;
	std::uint64_t again = writing_to > from ? writing_to - from : 0;
	if (batch.landing.pending.load())
		again += batch.landing.writing.load();
	batch.landing.writing.store(0);
	if (again > 0)
		tell_bytes(notices, notice::may_repeat, again);
}

} // namespace

Held make_held(const Handover &handed, int sock, Notices &notices)
{
	const std::uint32_t sock_id = socket_id(sock);
	const int kept = handed.of(Kept::backlog);
	char *memory = kept >= 0 ? taken_over(kept, sock_id, notices) : nullptr;
	const bool taken = memory != nullptr;
	bool shared = taken;
	if (kept >= 0 && !taken)
		forget_with_manager(Kept::backlog);
	if (!taken)
		memory = new_memory(sock_id, handed.sock >= 0, shared);
	Header &header = header_of(memory);
	Batch &batch = *std::launder(reinterpret_cast<Batch *>(memory + batch_offset));
	if (taken)
		tell_repeats(header, batch, notices);
	return {
	    .backlog = {.bytes = memory + ring_offset, .at = header.positions, .shared = shared},
	    .batch = batch};
}
