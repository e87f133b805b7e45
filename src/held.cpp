// The memory held for the next server: made and sealed, checked and taken over.
#include "held.hpp"

#include "kept.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <new>

namespace
{

using kept::Header;
using kept::memory_size;

// A kept memory can neither shrink nor grow, so that no other holder can
// take a page from under the mapping (SIGBUS), and no seal can be added.
constexpr int seals = F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL;
constexpr int seals_needed = F_SEAL_SHRINK | F_SEAL_GROW;

// `fd`'s memory, or anonymous memory when -1; nullptr when it cannot be
// mapped, and `fault` set where it cannot be used once mapped.
char *map(int fd, Failure &fault)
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
	if (madvise(memory, memory_size, MADV_NOHUGEPAGE) < 0 && errno != EINVAL) {
		fault = call_failed(failure::taking_memory);
		(void)munmap(memory, memory_size);
		return nullptr;
	}
	return static_cast<char *>(memory);
}

Header &header_of(char *memory)
{
	return *std::launder(reinterpret_cast<Header *>(memory));
}

// Returns the memory, laid out as new.
char *lay_out(char *memory, std::uint32_t sock_id)
{
	new (memory) Header{.magic = kept::magic,
	                    .size = memory_size,
	                    .sock_id = sock_id,
	                    .failed = 0,
	                    .positions = {}};
	new (memory + kept::batch_offset) Batch{};
	return memory;
}

// A memfd of the memory's size, sealed; -1 where one cannot be made.
int sealed_memfd()
{
	const int fd = memfd_create("echo_zer_udp backlog", MFD_CLOEXEC | MFD_ALLOW_SEALING);
	if (fd < 0)
		return -1;
	if (ftruncate(fd, static_cast<off_t>(memory_size)) == 0 &&
	    fcntl(fd, F_ADD_SEALS, seals) == 0)
		return fd;
	close(fd);
	return -1;
}

// A new memory, laid out: in a memfd kept with the manager where one can be,
// else anonymous. `shared` says which.
Failure new_memory(std::uint32_t sock_id, bool under_manager, Memory &made)
{
	char *memory = nullptr;
	bool shared = false;
	Failure fault{};
	if (under_manager) {
		const int fd = sealed_memfd();
		if (fd >= 0 && (memory = map(fd, fault)) != nullptr) {
			// Laid out before it is kept: a kill right after leaves one
			// that checks out.
			lay_out(memory, sock_id);
			shared = keep_with_manager(fd, Kept::backlog);
			if (!shared) {
				(void)munmap(memory, memory_size);
				memory = nullptr;
			}
		}
		if (fd >= 0)
			close(fd);
	}
	if (fault)
		return fault;
	if (memory == nullptr) {
		if ((memory = map(-1, fault)) == nullptr)
			return fault ? fault : call_failed(failure::taking_memory);
		lay_out(memory, sock_id);
	}
	made = {.start = memory, .shared = shared};
	return {};
}

// The verdict on the memory the server before left, and the memory mapped
// where it is to be taken. Only a memfd sealed as this server seals it is
// mapped; of any other file only the header is read, to tell what it held.
char *taken_over(int fd, std::uint32_t sock_id, kept::Verdict &verdict, Failure &fault)
{
	struct stat about {
	};
	const bool file = fstat(fd, &about) == 0 && S_ISREG(about.st_mode);
	const int sealed = file ? fcntl(fd, F_GET_SEALS) : -1;
	char *memory = nullptr;
	verdict = {};
	if (file && about.st_size == static_cast<off_t>(memory_size) && sealed >= 0 &&
	    (sealed & seals_needed) == seals_needed && (memory = map(fd, fault)) != nullptr) {
		verdict = kept::check({memory, kept::ring_offset}, sock_id);
	} else if (file) {
		std::array<char, sizeof(Header)> header{};
		if (pread(fd, header.data(), header.size(), 0) ==
		    static_cast<ssize_t>(header.size()))
			verdict = kept::check(header, sock_id);
	}
	close(fd);
	if (memory != nullptr && !verdict.take) {
		(void)munmap(memory, memory_size);
		memory = nullptr;
	}
	return memory;
}

// A memory taken over with bytes in it, and its tail then: a server that
// fails before it moves that tail marks the memory, so that the next one
// does not fail the same way on it.
Header *taken_with_bytes = nullptr;
std::uint64_t tail_when_taken = 0;

} // namespace

void mark_failed_memory()
{
	if (taken_with_bytes != nullptr &&
	    taken_with_bytes->positions.tail.load() == tail_when_taken)
		taken_with_bytes->failed = 1;
}

Failure take_memory(const Handover &handed, const Socket &sock, Memory &memory)
{
	const int kept_fd = handed.of(Kept::backlog);
	kept::Verdict verdict{};
	Failure fault{};
	char *taken = kept_fd >= 0 ? taken_over(kept_fd, sock.id, verdict, fault) : nullptr;
	if (fault)
		return fault;
	if (taken == nullptr) {
		if (kept_fd >= 0) {
			// A memory that held nothing loses nothing: not worth a notice.
			if (!verdict.sound || verdict.held > 0)
				lines::tell_count(notice::kept_refused, verdict.held);
			forget_with_manager(Kept::backlog);
		}
		return new_memory(sock.id, handed.sock >= 0, memory);
	}
	memory = {.start = taken, .shared = true};
	Header &header = header_of(taken);
	kept::settle(header, *std::launder(reinterpret_cast<Batch *>(taken + kept::batch_offset)));
	// What the killed server was writing when it ended may be written again: told once.
	if (verdict.again > 0)
		lines::tell_count(notice::may_repeat, verdict.again);
	if (verdict.held > 0) {
		taken_with_bytes = &header;
		tail_when_taken = header.positions.tail.load();
	}
	return {};
}

Held held_in(const Memory &memory)
{
	Header &header = header_of(memory.start);
	return {.backlog = {.bytes = memory.start + kept::ring_offset,
	                    .positions = header.positions,
	                    .shared = memory.shared},
	        .batch =
	            *std::launder(reinterpret_cast<Batch *>(memory.start + kept::batch_offset))};
}
