// The backlog's ring on its own, and the two threads' hand-over through it:
// what goes in comes out, once, in order, wherever it wraps; its memory
// goes back to the system behind the consumer; the end of receiving is never
// slept through.
#include "src/backlog.hpp"
#include "src/stop.hpp"
#include "src/wakeups.hpp"
#include "support/fail.hpp"

#include <poll.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

namespace
{

// The ring's memory, as the server lays it out: anonymous, or a memfd's
// shared pages as under the service manager.
class Memory
{
      public:
	explicit Memory(bool shared = false) : shared_(shared)
	{
		if (shared) {
			fd_ = memfd_create("ring test", MFD_CLOEXEC);
			if (fd_ < 0 || ftruncate(fd_, static_cast<off_t>(backlog_size)) < 0)
				support::fail("memfd");
		}
		void *bytes = mmap(nullptr, backlog_size, PROT_READ | PROT_WRITE,
		                   shared ? MAP_SHARED : MAP_PRIVATE | MAP_ANONYMOUS, fd_, 0);
		if (bytes == MAP_FAILED)
			support::fail("mmap");
		// As the server does: a huge page would keep 2 MiB of drained bytes
		// where the kernel uses them unasked.
		if (madvise(bytes, backlog_size, MADV_NOHUGEPAGE) < 0 && errno != EINVAL)
			support::fail("madvise");
		bytes_ = static_cast<char *>(bytes);
	}
	~Memory()
	{
		(void)munmap(bytes_, backlog_size);
		if (fd_ >= 0)
			close(fd_);
	}
	Memory(const Memory &) = delete;
	Memory &operator=(const Memory &) = delete;

	Backlog backlog()
	{
		return {.bytes = bytes_, .positions = at_, .shared = shared_};
	}
	// Bytes of the memfd's pages the system holds.
	[[nodiscard]] std::size_t allocated() const
	{
		struct stat about {
		};
		return fstat(fd_, &about) == 0 ? static_cast<std::size_t>(about.st_blocks) * 512
		                               : 0;
	}

      private:
	bool shared_;
	int fd_ = -1;
	char *bytes_ = nullptr;
	Positions at_;
};

// Bytes numbered by their position, so that a byte out of place shows.
std::string bytes_from(std::uint64_t position, std::size_t size)
{
	std::string text(size, '\0');
	for (std::size_t i = 0; i < size; ++i)
		text[i] = static_cast<char>((position + i) % 251);
	return text;
}

void append(Backlog &backlog, std::uint64_t &position, std::size_t size)
{
	std::string text = bytes_from(position, size);
	const iovec piece{text.data(), text.size()};
	ASSERT_GE(backlog_room(backlog), size);
	backlog_append(backlog, &piece, 1);
	position += size;
}

// Drains up to `most` bytes, checking each against its position; returns
// the pieces each write's worth came in.
std::vector<std::size_t> drain_checked(Backlog &backlog, Drain &drain, std::uint64_t &position,
                                       std::uint64_t most)
{
	std::vector<std::size_t> pieces_seen;
	while (most > 0) {
		std::array<iovec, 2> pieces{};
		const Begun what = backlog_begin_write(backlog, drain, pieces);
		if (what.pieces == 0)
			break;
		pieces_seen.push_back(what.pieces);
		std::size_t took = 0;
		for (std::size_t i = 0; i < what.pieces && most > 0; ++i) {
			const std::size_t size = std::min<std::uint64_t>(pieces[i].iov_len, most);
			const std::string got(static_cast<const char *>(pieces[i].iov_base), size);
			EXPECT_EQ(got, bytes_from(position, size)) << "at " << position;
			position += size;
			took += size;
			most -= size;
		}
		EXPECT_TRUE(backlog_end_write(backlog, drain, took));
	}
	return pieces_seen;
}

// Pages of the ring in memory, by mincore.
std::size_t resident_pages(const Backlog &backlog, std::size_t size)
{
	const auto page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
	std::vector<unsigned char> in((size + page - 1) / page);
	if (mincore(backlog.bytes, size, in.data()) < 0)
		return 0;
	std::size_t count = 0;
	for (const unsigned char bit : in)
		count += bit & 1U;
	return count;
}

} // namespace

// Filled to its room, the ring takes no more until drained; what crosses
// the end of its memory comes out in two pieces, in order.
TEST(Ring, WrapsAroundInOrder)
{
	Memory memory;
	Backlog backlog = memory.backlog();
	Drain drain;
	const std::uint64_t capacity = backlog_room(backlog);
	std::uint64_t in = 0;
	std::uint64_t out = 0;

	append(backlog, in, capacity - 1000);
	append(backlog, in, 1000);
	EXPECT_EQ(backlog_room(backlog), 0U);
	EXPECT_FALSE(backlog_empty(backlog));

	// Half out; then more in, which crosses the end of the memory.
	drain_checked(backlog, drain, out, capacity / 2);
	EXPECT_EQ(backlog_room(backlog), capacity / 2);
	append(backlog, in, capacity / 4);
	const auto pieces = drain_checked(backlog, drain, out, capacity);
	EXPECT_EQ(out, in);
	EXPECT_NE(std::find(pieces.begin(), pieces.end(), 2U), pieces.end())
	    << "no write's worth crossed the end";
	EXPECT_TRUE(backlog_empty(backlog));
	EXPECT_TRUE(backlog_caught_up(backlog, drain));
}

// Once drained, the ring begins again at the front of its memory, so that a
// backlog that comes and goes stays in the pages kept there.
TEST(Ring, StartsAgainAtTheFrontOnceEmpty)
{
	Memory memory;
	Backlog backlog = memory.backlog();
	Drain drain;
	std::uint64_t in = 0;
	std::uint64_t out = 0;
	for (int round = 0; round < 3; ++round) {
		append(backlog, in, 100000 + 1000 * round);
		std::array<iovec, 2> pieces{};
		const Begun what = backlog_begin_write(backlog, drain, pieces);
		ASSERT_EQ(what.pieces, 1U);
		EXPECT_EQ(pieces[0].iov_base, backlog.bytes) << "round " << round;
		EXPECT_EQ(what.held, 100000U + 1000 * round);
		drain_checked(backlog, drain, out, what.held);
		EXPECT_TRUE(backlog_empty(backlog));
	}
	EXPECT_EQ(out, in);
}

class RingMemory : public testing::TestWithParam<bool>
{
};

// Drained memory goes back to the system, but for the front the ring keeps:
// anonymous memory, and a memfd's pages, which another process may keep too
// and which only cutting them out of the memfd frees.
TEST_P(RingMemory, GivesDrainedMemoryBack)
{
	const bool shared = GetParam();
	Memory memory(shared);
	Backlog backlog = memory.backlog();
	Drain drain;
	const std::uint64_t capacity = backlog_room(backlog);
	const auto page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
	std::uint64_t in = 0;
	std::uint64_t out = 0;
	append(backlog, in, capacity);
	const std::size_t full = resident_pages(backlog, capacity);
	EXPECT_GE(full * page, capacity) << "the bytes appended are not in memory";
	if (shared) {
		EXPECT_GE(memory.allocated(), capacity);
	}

	drain_checked(backlog, drain, out, capacity);
	// The kept front, and the unit the ring's last bytes are in.
	constexpr std::size_t left_most = std::size_t{512} << 10;
	const std::size_t left = resident_pages(backlog, capacity);
	EXPECT_LE(left * page, left_most) << left << " pages still resident";
	if (shared) {
		EXPECT_LE(memory.allocated(), left_most) << "still held by the memfd";
	}
}

INSTANTIATE_TEST_SUITE_P(Ring, RingMemory, testing::Values(false, true),
                         [](const testing::TestParamInfo<bool> &info) {
	                         return info.param ? "memfd" : "anonymous";
                         });

// The two threads as the server runs them: one appends, waiting for room
// when there is none; the other drains, sleeping when nothing waits. Every
// byte comes out once, in order, through several laps of the ring.
TEST(Ring, HandsOverBetweenTwoThreads)
{
	Memory memory;
	Backlog backlog = memory.backlog();
	Failure fault{};
	Wakeups wakeups = make_wakeups(fault);
	ASSERT_FALSE(fault);
	const std::uint64_t total = 3 * backlog_room(backlog) + 12345;

	std::thread consumer([&] {
		Drain drain;
		std::uint64_t out = 0;
		std::size_t wrong = 0;
		while (out < total) {
			std::array<iovec, 2> pieces{};
			const Begun what = backlog_begin_write(backlog, drain, pieces);
			if (what.pieces == 0) {
				bool unwatched = false;
				ASSERT_FALSE(
				    sleep_until_more(wakeups, backlog, drain, 1000, -1, unwatched));
				continue;
			}
			std::size_t took = 0;
			for (std::size_t i = 0; i < what.pieces; ++i) {
				const auto *at = static_cast<const char *>(pieces[i].iov_base);
				for (std::size_t j = 0; j < pieces[i].iov_len; ++j)
					wrong += at[j] != static_cast<char>((out + took + j) % 251)
					             ? 1
					             : 0;
				took += pieces[i].iov_len;
			}
			out += took;
			ASSERT_TRUE(backlog_end_write(backlog, drain, took));
			ASSERT_FALSE(wake_receiver_if_asleep(wakeups));
		}
		EXPECT_EQ(wrong, 0U);
		EXPECT_EQ(out, total);
	});

	std::uint64_t in = 0;
	for (std::size_t size = 1; in < total; size = size * 7 % 70001 + 1) {
		size = std::min<std::uint64_t>(size, total - in);
		while (backlog_room(backlog) < size)
			ASSERT_FALSE(sleep_for_room(wakeups, backlog, size, 1000));
		std::string text = bytes_from(in, size);
		const iovec piece{text.data(), text.size()};
		backlog_append(backlog, &piece, 1);
		in += size;
		ASSERT_FALSE(wake_writer_if_asleep(wakeups));
	}
	consumer.join();
	EXPECT_TRUE(backlog_empty(backlog));
}

struct PhaseChange {
	const char *name;
	void (*change)();
};

class StopPhases : public testing::TestWithParam<PhaseChange>
{
};

// As the writing thread sees it: the phase looked at, then changed, then a
// look at whether a wake-up waits. Exits 0 when one does.
[[noreturn]] void change_between_look_and_sleep(const PhaseChange &param)
{
	Failure fault{};
	Wakeups wakeups = make_wakeups(fault);
	if (fault || take_stop_signals(wakeups.writer_event))
		_exit(2);
	const StopPhase seen = stop_phase();
	param.change();
	pollfd event{wakeups.writer_event, POLLIN, 0};
	const bool woken = poll(&event, 1, 0) == 1;
	_exit(seen != stop_phase() && woken ? 0 : 1);
}

// The writing thread looks at the phase, then sleeps. A change that comes
// in between must leave it a wake-up, or it sleeps on with nothing to end
// it: a receive that failed would never be reported. Each in a process of
// its own, as the phases go one way only.
TEST_P(StopPhases, EachChangeLeavesTheWriterAWakeUp)
{
	EXPECT_EXIT(change_between_look_and_sleep(GetParam()), testing::ExitedWithCode(0), "");
}

INSTANTIATE_TEST_SUITE_P(
    Ring, StopPhases,
    testing::Values(PhaseChange{"stop_signal", [] { signal_this_thread(SIGTERM); }},
                    PhaseChange{"receiver_stopped", receiver_stopped},
                    PhaseChange{"receiver_failed", [] { receiver_failed(ENOMEM); }}),
    [](const testing::TestParamInfo<PhaseChange> &info) { return info.param.name; });
