// What a server is handed is checked before any of it is used: a kept memory
// that does not check out whole, or is not sealed as the server seals it, is
// told, forgotten and replaced; a kept count or stream not of its kind too;
// a descriptor named and not open fails the start; a manager that takes
// nothing is given up on. Memories are laid out here with the server's own
// structs, as it lays them out, and then changed.
#include "harness.hpp"
#include "src/kept.hpp"
#include "support/port_socket.hpp"

#include <fcntl.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <limits>
#include <new>
#include <ostream>
#include <random>
#include <span>
#include <string>
#include <vector>

using namespace harness;

namespace
{

constexpr std::uint64_t lap = backlog_size;
constexpr std::uint64_t all_ones = std::numeric_limits<std::uint64_t>::max();
const std::string refused_notice = "Gordetakoa hartu gabe: ";
const std::string repeat_notice = "Bi aldiz ager daitezke: ";
const std::string not_kept_notice = "Kudeatzaileak ez du gordetzen: ";

// A memory's front, the header and the batch, laid out as the server lays
// out a new one, in the test's own memory; the cases then change it.
class Front
{
      public:
	explicit Front(std::uint32_t sock_id) : words_(kept::ring_offset / sizeof(std::uint64_t))
	{
		new (data()) kept::Header{.magic = kept::magic,
		                          .size = kept::memory_size,
		                          .sock_id = sock_id,
		                          .failed = 0,
		                          .positions = {}};
		new (data() + kept::batch_offset) Batch{};
	}

	char *data()
	{
		return reinterpret_cast<char *>(words_.data());
	}
	[[nodiscard]] std::span<const char> bytes(std::size_t size = kept::ring_offset) const
	{
		return {reinterpret_cast<const char *>(words_.data()), size};
	}
	kept::Header &header()
	{
		return *std::launder(reinterpret_cast<kept::Header *>(data()));
	}
	Positions &at()
	{
		return header().positions;
	}
	Batch &batch()
	{
		return *std::launder(reinterpret_cast<Batch *>(data() + kept::batch_offset));
	}

      private:
	std::vector<std::uint64_t> words_;
};

void place(Front &front, std::uint64_t restarted_at, std::uint64_t tail, std::uint64_t head,
           std::uint64_t writing_to = 0)
{
	front.at().restarted_at.store(restarted_at);
	front.at().tail.store(tail);
	front.at().head.store(head);
	front.at().writing_to.store(writing_to);
}

// A receive the server before made and did not hand on all of: `payloads`,
// `taken` bytes of them written straight out, the ring's head not moved since.
void receive(Front &front, std::initializer_list<std::string_view> payloads,
             std::uint64_t taken = 0)
{
	Batch &batch = front.batch();
	std::size_t i = 0;
	for (const std::string_view payload : payloads) {
		std::copy(payload.begin(), payload.end(), batch.buffers[i].begin());
		batch.messages[i++].msg_len = static_cast<unsigned int>(payload.size());
	}
	batch.in_flight.pending.store(true);
	batch.in_flight.ring_head.store(front.at().head.load());
	batch.in_flight.taken.store(taken);
}

// The memory every case below starts from: 12 bytes held across the ring's
// end, as a server leaves it once its producer began the lap before.
constexpr std::string_view held_text = "held before\n";
constexpr std::uint64_t held_from = 2 * lap - 5;

void lay_held(Front &front)
{
	place(front, lap, held_from, held_from + held_text.size());
}

std::string shown(const kept::Verdict &verdict)
{
	return std::string(verdict.take ? "taken" : "not taken") +
	       (verdict.sound ? ", sound" : ", not sound") +
	       ", held=" + std::to_string(verdict.held) +
	       ", again=" + std::to_string(verdict.again);
}

constexpr kept::Verdict taken(std::uint64_t held, std::uint64_t again = 0)
{
	return {.take = true, .sound = true, .held = held, .again = again};
}
// Laid out right, and not this server's to take.
constexpr kept::Verdict not_taken(std::uint64_t held, std::uint64_t again = 0)
{
	return {.take = false, .sound = true, .held = held, .again = again};
}
constexpr kept::Verdict refused{.take = false, .sound = false, .held = 0, .again = 0};

constexpr std::uint32_t unit_sock = 0x5eed;

struct CheckCase {
	const char *name;
	void (*change)(Front &);
	kept::Verdict expected;
	std::size_t front_size = kept::ring_offset;
};

void PrintTo(const CheckCase &param, std::ostream *out)
{
	*out << param.name;
}

class KeptCheck : public testing::TestWithParam<CheckCase>
{
};

// One change to a memory that checks out, and what the check makes of it.
TEST_P(KeptCheck, Verdict)
{
	const CheckCase &param = GetParam();
	Front front(unit_sock);
	lay_held(front);
	param.change(front);
	EXPECT_EQ(shown(kept::check(front.bytes(param.front_size), unit_sock)),
	          shown(param.expected));
}

INSTANTIATE_TEST_SUITE_P(
    Kept, KeptCheck,
    testing::Values(
        CheckCase{"laid_out_with_bytes_held_across_the_end", [](Front &) {}, taken(12)},
        CheckCase{"empty", [](Front &f) { place(f, 0, 0, 0); }, taken(0)},
        // The producer began again at the front of a later lap, ahead of the tail.
        CheckCase{"restarted_at_a_lap",
                  [](Front &f) { place(f, 4 * lap, 3 * lap + 1000, 4 * lap + 2000); }, taken(2000)},
        // Killed as it began again, before it stored the head.
        CheckCase{"restart_begun_not_made",
                  [](Front &f) { place(f, 4 * lap, 3 * lap + 1000, 3 * lap + 1000); }, taken(0)},
        CheckCase{"restarted_a_whole_lap_past_the_tail",
                  [](Front &f) { place(f, 4 * lap, 3 * lap, 4 * lap + 100); }, refused},
        CheckCase{"restarted_off_its_boundary_with_200000_held",
                  [](Front &f) { place(f, 3 * lap + 1, 3 * lap, 3 * lap + 200000); }, refused},
        CheckCase{"the_whole_ring_held",
                  [](Front &f) { place(f, 3 * lap, 3 * lap, 3 * lap + backlog_capacity); },
                  taken(backlog_capacity)},
        CheckCase{"head_beyond_the_ring",
                  [](Front &f) { place(f, 3 * lap, 3 * lap, 3 * lap + backlog_capacity + 1); },
                  refused},
        CheckCase{"tail_past_head", [](Front &f) { f.at().tail.store(f.at().head.load() + 1); },
                  refused},
        CheckCase{"head_and_tail_at_2_64_less_1", [](Front &f) { place(f, 0, all_ones, all_ones); },
                  refused},
        CheckCase{"99_held_just_below_2_64", [](Front &f) { place(f, 0, all_ones - 99, all_ones); },
                  refused},
        CheckCase{"head_at_the_most_a_position_may_be",
                  [](Front &f) { place(f, 0, kept::position_max - 99, kept::position_max); },
                  taken(99)},
        CheckCase{"head_one_past_the_most",
                  [](Front &f) { place(f, 0, kept::position_max - 98, kept::position_max + 1); },
                  refused},
        CheckCase{"writing_to_below_the_tail",
                  [](Front &f) { f.at().writing_to.store(held_from - 1); }, refused},
        CheckCase{"writing_to_past_the_head",
                  [](Front &f) { f.at().writing_to.store(f.at().head.load() + 1); }, refused},
        CheckCase{"a_write_s_worth_in_flight",
                  [](Front &f) { place(f, lap, lap, lap + 2 * write_max, lap + write_max); },
                  taken(2 * write_max, write_max)},
        CheckCase{"more_than_a_write_s_worth_in_flight",
                  [](Front &f) { place(f, lap, lap, lap + 2 * write_max, lap + write_max + 1); },
                  refused},
        CheckCase{"pending_length_1088",
                  [](Front &f) {
	                  receive(f, {"one\n"});
	                  f.batch().messages[7].msg_len = 1088;
                  },
                  refused},
        CheckCase{"pending_length_2000",
                  [](Front &f) {
	                  receive(f, {"one\n"});
	                  f.batch().messages[7].msg_len = 2000;
                  },
                  refused},
        CheckCase{"pending_length_1000000",
                  [](Front &f) {
	                  receive(f, {"one\n"});
	                  f.batch().messages[7].msg_len = 1000000;
                  },
                  refused},
        CheckCase{"pending_length_2_32_less_1",
                  [](Front &f) {
	                  receive(f, {"one\n"});
	                  f.batch().messages[63].msg_len = 0xffffffffU;
                  },
                  refused},
        CheckCase{"pending_lengths_at_most_a_datagram_s",
                  [](Front &f) {
	                  receive(f, {"one\n"});
	                  f.batch().messages[63].msg_len = datagram_max;
                  },
                  taken(12 + 4 + datagram_max)},
        CheckCase{"landing_writing_2_64_less_1",
                  [](Front &f) { f.batch().in_flight.writing.store(all_ones); }, refused},
        CheckCase{"writing_more_than_received",
                  [](Front &f) {
	                  receive(f, {"one\n"});
	                  f.batch().in_flight.writing.store(5);
                  },
                  refused},
        CheckCase{"taken_more_than_received",
                  [](Front &f) {
	                  receive(f, {"one\n", "two\n"}, 9);
                  },
                  refused},
        CheckCase{"all_of_the_receive_taken",
                  [](Front &f) {
	                  receive(f, {"one\n", "two\n"}, 8);
                  },
                  taken(12)},
        // A kill between counting a write straight out and clearing its mark.
        CheckCase{"write_straight_out_counted_before_its_mark_cleared",
                  [](Front &f) {
	                  receive(f, {"one\n"}, 4);
	                  f.batch().in_flight.writing.store(4);
                  },
                  taken(12, 4)},
        CheckCase{"pending_byte_2",
                  [](Front &f) {
	                  receive(f, {"one\n"});
	                  std::memset(static_cast<void *>(&f.batch().in_flight.pending), 2, 1);
                  },
                  refused},
        CheckCase{"receive_ahead_of_the_head",
                  [](Front &f) {
	                  receive(f, {"one\n"});
	                  f.batch().in_flight.ring_head.store(f.at().head.load() + 1);
                  },
                  refused},
        // Once the head moved past the receive, its payloads are in the ring.
        CheckCase{"receive_already_in_the_ring",
                  [](Front &f) {
	                  receive(f, {"one\n"});
	                  f.batch().in_flight.ring_head.store(f.at().head.load() - 4);
                  },
                  taken(12)},
        CheckCase{"write_in_flight_and_receive_half_written",
                  [](Front &f) {
	                  f.at().writing_to.store(held_from + 5);
	                  receive(f, {"one\n", "two\n", "three\n"}, 2);
	                  f.batch().in_flight.writing.store(6);
                  },
                  taken(12 + 14 - 2, 5 + 6)},
        CheckCase{"of_another_socket", [](Front &f) { f.header().sock_id = unit_sock + 1; },
                  not_taken(12)},
        CheckCase{"marked_failed", [](Front &f) { f.header().failed = 1; }, not_taken(12)},
        CheckCase{"older_unsealed_layout",
                  [](Front &f) { f.header().magic = kept::unsealed_magic; }, not_taken(12)},
        CheckCase{"another_magic", [](Front &f) { f.header().magic = 0x32646c65687a6366; },
                  refused},
        CheckCase{"another_size",
                  [](Front &f) { f.header().size = kept::memory_size - release_unit; }, refused},
        // The header alone: what the ring holds, and never taken.
        CheckCase{"header_alone",
                  [](Front &f) {
	                  f.at().writing_to.store(held_from + 3);
	                  receive(f, {"one\n"});
                  },
                  not_taken(12, 3), sizeof(kept::Header)},
        CheckCase{"less_than_a_header", [](Front &) {}, refused, sizeof(kept::Header) - 1}),
    by_name);

// What is handed over under a kept name.
enum class Kind {
	memory,           // a memfd of the memory's size, sealed as the server seals it
	unsealed_memory,  // the same without seals, as an older build's or another program's
	shrink_sealed,    // sealed against shrinking only
	larger_memory,    // sealed as the server seals it, a unit larger
	memory_on_disk,   // a file of the memory's size, not a memfd
	pipe,             // the read end of an empty pipe
	eventfd,          // non-blocking
	blocking_eventfd, // a read would wait for a count
	socket_again,     // a second descriptor of the server's socket
	file,             // a regular file of eight bytes
};

constexpr std::string_view file_bytes = "12345678";

bool is_memory(Kind kind)
{
	return kind <= Kind::memory_on_disk;
}

bool put(int fd, std::span<const char> bytes, std::uint64_t at)
{
	return pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(at)) ==
	       static_cast<ssize_t>(bytes.size());
}

// The ring's bytes [from, to), as positions, in a memory's file.
std::string ring_bytes(int fd, std::uint64_t from, std::uint64_t to)
{
	std::string bytes(to - from, '\0');
	for (std::uint64_t done = 0; done < bytes.size();) {
		const std::uint64_t at = (from + done) % lap;
		const std::uint64_t size = std::min<std::uint64_t>(bytes.size() - done, lap - at);
		if (pread(fd, bytes.data() + done, size,
		          static_cast<off_t>(kept::ring_offset + at)) != static_cast<ssize_t>(size))
			return {};
		done += size;
	}
	return bytes;
}

// A memory's file of `kind` holding `front` and, from position `from` on,
// `ring`; -1, with errno, when it cannot be made.
int memory_file(Kind kind, std::span<const char> front, std::uint64_t from, std::string_view ring)
{
	int fd = -1;
	if (kind == Kind::memory_on_disk) {
		std::string path = "/tmp/echo_zer_udp-kept.XXXXXX";
		fd = mkostemp(path.data(), O_CLOEXEC);
		if (fd >= 0)
			(void)unlink(path.c_str());
	} else {
		fd = memfd_create("kept test", MFD_CLOEXEC | MFD_ALLOW_SEALING);
	}
	if (fd < 0)
		return -1;
	const std::uint64_t size =
	    kept::memory_size + (kind == Kind::larger_memory ? release_unit : 0);
	bool made = ftruncate(fd, static_cast<off_t>(size)) == 0 && put(fd, front, 0);
	for (std::uint64_t done = 0; made && done < ring.size();) {
		const std::uint64_t at = (from + done) % lap;
		const std::uint64_t piece = std::min<std::uint64_t>(ring.size() - done, lap - at);
		made = put(fd, ring.substr(done, piece), kept::ring_offset + at);
		done += piece;
	}
	const int seals = kind == Kind::memory || kind == Kind::larger_memory
	                      ? F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL
	                  : kind == Kind::shrink_sealed ? F_SEAL_SHRINK
	                                                : 0;
	if (made && seals != 0)
		made = fcntl(fd, F_ADD_SEALS, seals) == 0;
	if (!made) {
		const int error = errno;
		close(fd);
		errno = error;
		return -1;
	}
	return fd;
}

// A descriptor of `kind` that is not a memory; -1, with errno, when it
// cannot be made. `other` is the other end of a pipe, else -1.
int descriptor(Kind kind, int sock, int &other)
{
	other = -1;
	switch (kind) {
	case Kind::pipe: {
		std::array<int, 2> ends{};
		if (pipe2(ends.data(), O_CLOEXEC) != 0)
			return -1;
		other = ends[1];
		return ends[0];
	}
	case Kind::eventfd:
		return eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
	case Kind::blocking_eventfd:
		return eventfd(0, EFD_CLOEXEC);
	case Kind::socket_again:
		return fcntl(sock, F_DUPFD_CLOEXEC, 0);
	case Kind::file: {
		std::string path = "/tmp/echo_zer_udp-kept.XXXXXX";
		const int fd = mkostemp(path.data(), O_CLOEXEC);
		if (fd >= 0)
			(void)unlink(path.c_str());
		if (fd >= 0 && !put(fd, file_bytes, 0)) {
			close(fd);
			return -1;
		}
		return fd;
	}
	default:
		errno = EINVAL;
		return -1;
	}
}

std::uint32_t socket_id(int sock)
{
	struct stat about {
	};
	return fstat(sock, &about) == 0 ? static_cast<std::uint32_t>(about.st_ino) : 0;
}

// The server handed `sock` and each of `kept` under its name, as `store` would.
Options handing(const Store &store, int sock, const std::vector<std::pair<std::string, int>> &kept)
{
	Options options{.env = {store.env()}, .hand_over = sock};
	std::string names = "LISTEN_FDNAMES=echo_zer_udp.socket";
	for (const auto &[name, fd] : kept) {
		names += ":" + name;
		options.hand_over_more.push_back(fd);
	}
	options.env.push_back(names);
	options.listen_fds = std::to_string(1 + kept.size());
	return options;
}

bool said(const Store &store, std::string_view message)
{
	return std::find(store.said().begin(), store.said().end(), message) != store.said().end();
}

// `name` was forgotten in the store, and a new one kept after that.
testing::AssertionResult forgotten_and_replaced(const Store &store, const std::string &name)
{
	const auto &all = store.said();
	const auto forgotten = std::find(all.begin(), all.end(), "FDSTOREREMOVE=1\nFDNAME=" + name);
	if (forgotten == all.end())
		return testing::AssertionFailure() << name << " not forgotten in the store";
	if (std::find(forgotten, all.end(), "FDSTORE=1\nFDNAME=" + name) == all.end())
		return testing::AssertionFailure()
		       << "no new " << name << " kept after it was forgotten";
	return testing::AssertionSuccess();
}

// The memory a server keeps is a memfd of the memory's size that no holder
// can shrink or grow, nor seal otherwise.
testing::AssertionResult sealed_as_the_server_seals(int fd)
{
	struct stat about {
	};
	if (fd < 0 || fstat(fd, &about) != 0)
		return testing::AssertionFailure() << "no memory kept";
	if (about.st_size != static_cast<off_t>(kept::memory_size))
		return testing::AssertionFailure() << "a memory of " << about.st_size << " bytes";
	const int seals = fcntl(fd, F_GET_SEALS);
	constexpr int all = F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL;
	if (seals < 0 || (seals & all) != all)
		return testing::AssertionFailure() << "seals " << seals << ", not " << all;
	for (const off_t size : {off_t{0}, static_cast<off_t>(kept::memory_size + release_unit)}) {
		errno = 0;
		if (ftruncate(fd, size) == 0 || errno != EPERM)
			return testing::AssertionFailure()
			       << "ftruncate to " << size << ": " << std::strerror(errno);
	}
	return testing::AssertionSuccess();
}

testing::AssertionResult nonblocking_eventfd(int fd)
{
	std::array<char, 64> link{};
	const std::string path = "/proc/self/fd/" + std::to_string(fd);
	const ssize_t size = readlink(path.c_str(), link.data(), link.size() - 1);
	const std::string target(link.data(), size > 0 ? static_cast<std::size_t>(size) : 0);
	if (target != "anon_inode:[eventfd]")
		return testing::AssertionFailure()
		       << "kept count is " << testing::PrintToString(target);
	if ((fcntl(fd, F_GETFL) & O_NONBLOCK) == 0)
		return testing::AssertionFailure() << "kept count blocks";
	return testing::AssertionSuccess();
}

struct Handed {
	const char *name;
	const char *under; // the kept name it is handed under
	Kind kind;
	// To the memory that holds `held_text`; where it is a memory.
	void (*change)(Front &) = [](Front &) {};
	bool taken = false;
	const char *written = ""; // of what the memory held, before what is sent
	const char *errors = "";
	// Once the server runs, the test shrinks the memory to nothing, as
	// another holder of a memory not sealed can.
	bool shrunk = false;
};

void PrintTo(const Handed &param, std::ostream *out)
{
	*out << param.name;
}

class KeptHanded : public testing::TestWithParam<Handed>
{
};

// The server handed one kept descriptor, two datagrams queued before it
// starts and one sent after: what it writes, what it tells, what it keeps,
// and that it stops on SIGTERM. What is not of its kind is never read.
TEST_P(KeptHanded, CheckedBeforeUse)
{
	const Handed &param = GetParam();
	const Fd sock(support::bind_udp_port());
	ASSERT_GE(sock.get(), 0) << std::strerror(errno);
	int other_end = -1;
	int made = -1;
	if (is_memory(param.kind)) {
		Front front(socket_id(sock.get()));
		lay_held(front);
		param.change(front);
		made = memory_file(param.kind, front.bytes(), held_from, held_text);
	} else {
		made = descriptor(param.kind, sock.get(), other_end);
	}
	const Fd handed(made);
	const Fd other(other_end);
	if (handed.get() < 0 && (errno == ENOSYS || errno == EINVAL))
		GTEST_SKIP() << "no sealed memfd here: " << std::strerror(errno);
	ASSERT_GE(handed.get(), 0) << std::strerror(errno);

	Store store;
	Sender sender;
	ASSERT_TRUE(sender.send("first\n"));
	ASSERT_TRUE(sender.send("second\n"));
	Server server(handing(store, sock.get(), {{param.under, handed.get()}}));
	ASSERT_TRUE(server.wait_for_start_up()) << server.output() << server.errors();
	if (param.shrunk) {
		ASSERT_EQ(ftruncate(handed.get(), 0), 0) << std::strerror(errno);
	}
	const std::string before = start_up + param.written + "first\nsecond\n";
	ASSERT_TRUE(server.wait_for_output(before.size())) << server.output() << server.errors();
	ASSERT_TRUE(send_paced(server, {&sender}, {"after\n"}));
	EXPECT_TRUE(stops_cleanly(server, SIGTERM, before + "after\n", param.errors));

	store.collect();
	const std::string name = param.under;
	if (param.taken) {
		EXPECT_FALSE(said(store, "FDSTOREREMOVE=1\nFDNAME=" + name));
		EXPECT_FALSE(said(store, "FDSTORE=1\nFDNAME=" + name))
		    << "a memory taken, kept again";
	} else if (name == "output") {
		// Its own output a pipe: no stream kept in its place.
		EXPECT_TRUE(said(store, "FDSTOREREMOVE=1\nFDNAME=output"));
		EXPECT_FALSE(said(store, "FDSTORE=1\nFDNAME=output"));
	} else {
		EXPECT_TRUE(forgotten_and_replaced(store, name));
		if (name == "backlog")
			EXPECT_TRUE(sealed_as_the_server_seals(store.kept(name)));
		else
			EXPECT_TRUE(nonblocking_eventfd(store.kept(name)));
	}
	if (param.kind == Kind::file) {
		std::array<char, 16> now{};
		const ssize_t size = pread(handed.get(), now.data(), now.size(), 0);
		EXPECT_EQ(
		    std::string_view(now.data(), size > 0 ? static_cast<std::size_t>(size) : 0),
		    file_bytes)
		    << "the file was written";
	}
}

const char *const told_0 = "Gordetakoa hartu gabe: 0 byte\n";
const char *const told_12 = "Gordetakoa hartu gabe: 12 byte\n";

INSTANTIATE_TEST_SUITE_P(
    Kept, KeptHanded,
    testing::Values(
        Handed{.name = "memory_laid_out_right",
               .under = "backlog",
               .kind = Kind::memory,
               .taken = true,
               .written = "held before\n"},
        Handed{.name = "memory_with_a_write_in_flight_and_a_receive_half_written",
               .under = "backlog",
               .kind = Kind::memory,
               .change =
                   [](Front &f) {
	                   f.at().writing_to.store(held_from + 5);
	                   receive(f, {"one\n", "two\n", "", "three\n"}, 2);
	                   f.batch().in_flight.writing.store(3);
                   },
               .taken = true,
               .written = "held before\ne\ntwo\nthree\n",
               .errors = "Bi aldiz ager daitezke: 8 byte\n"},
        // Each of these once hung the server, or had it write memory
        // beyond a buffer, or lost what it held without a word.
        Handed{.name = "pending_length_2_32_less_1",
               .under = "backlog",
               .kind = Kind::memory,
               .change =
                   [](Front &f) {
	                   receive(f, {"one\n"});
	                   f.batch().messages[1].msg_len = 0xffffffffU;
                   },
               .errors = told_0},
        Handed{.name = "pending_length_1088",
               .under = "backlog",
               .kind = Kind::memory,
               .change =
                   [](Front &f) {
	                   receive(f, {"one\n"});
	                   f.batch().messages[1].msg_len = 1088;
                   },
               .errors = told_0},
        Handed{.name = "pending_length_1000000",
               .under = "backlog",
               .kind = Kind::memory,
               .change =
                   [](Front &f) {
	                   receive(f, {"one\n"});
	                   f.batch().messages[1].msg_len = 1000000;
                   },
               .errors = told_0},
        Handed{.name = "tail_past_head",
               .under = "backlog",
               .kind = Kind::memory,
               .change = [](Front &f) { f.at().tail.store(f.at().head.load() + 1); },
               .errors = told_0},
        Handed{.name = "marked_failed",
               .under = "backlog",
               .kind = Kind::memory,
               .change = [](Front &f) { f.header().failed = 1; },
               .errors = told_12},
        Handed{.name = "of_another_socket",
               .under = "backlog",
               .kind = Kind::memory,
               .change = [](Front &f) { f.header().sock_id ^= 1; },
               .errors = told_12},
        // Nothing lost: nothing to tell, and still replaced.
        Handed{.name = "empty_of_another_socket",
               .under = "backlog",
               .kind = Kind::memory,
               .change =
                   [](Front &f) {
	                   f.header().sock_id ^= 1;
	                   f.at().tail.store(f.at().head.load());
                   }},
        Handed{.name = "older_unsealed_layout",
               .under = "backlog",
               .kind = Kind::memory,
               .change = [](Front &f) { f.header().magic = kept::unsealed_magic; },
               .errors = told_12},
        // Mapped, it would be a SIGBUS at the next touch.
        Handed{.name = "not_sealed_and_shrunk",
               .under = "backlog",
               .kind = Kind::unsealed_memory,
               .errors = told_12,
               .shrunk = true},
        Handed{.name = "sealed_against_shrinking_only",
               .under = "backlog",
               .kind = Kind::shrink_sealed,
               .errors = told_12},
        Handed{
            .name = "larger", .under = "backlog", .kind = Kind::larger_memory, .errors = told_12},
        Handed{
            .name = "on_disk", .under = "backlog", .kind = Kind::memory_on_disk, .errors = told_12},
        Handed{.name = "backlog_a_pipe", .under = "backlog", .kind = Kind::pipe, .errors = told_0},
        // A read of any of these would wait, or take a datagram, or a count
        // that is not one.
        Handed{.name = "drops_told_an_empty_pipe",
               .under = "drops-told",
               .kind = Kind::pipe,
               .errors = "Gordetako mota okerra: drops-told\n"},
        Handed{.name = "drops_told_a_blocking_eventfd",
               .under = "drops-told",
               .kind = Kind::blocking_eventfd,
               .errors = "Gordetako mota okerra: drops-told\n"},
        Handed{.name = "drops_told_the_socket_again",
               .under = "drops-told",
               .kind = Kind::socket_again,
               .errors = "Gordetako mota okerra: drops-told\n"},
        Handed{.name = "drops_told_a_file",
               .under = "drops-told",
               .kind = Kind::file,
               .errors = "Gordetako mota okerra: drops-told\n"},
        Handed{.name = "output_a_pipe",
               .under = "output",
               .kind = Kind::pipe,
               .errors = "Gordetako mota okerra: output\n"},
        Handed{.name = "output_the_socket_again",
               .under = "output",
               .kind = Kind::socket_again,
               .errors = "Gordetako mota okerra: output\n"},
        Handed{.name = "output_an_eventfd",
               .under = "output",
               .kind = Kind::eventfd,
               .errors = "Gordetako mota okerra: output\n"}),
    by_name);

// A memory that made a server fail is not what makes the next one fail: the
// first, failing at its first write of what it took over, marks it; the
// next refuses it, tells what it held, and keeps a new one, which the one
// after takes without a word.
TEST(KeptRestart, MemoryAServerFailedWithIsNotTakenAgain)
{
	const Fd held_sock(support::bind_udp_port());
	const int sock = held_sock.get();
	ASSERT_GE(sock, 0) << std::strerror(errno);
	Front front(socket_id(sock));
	lay_held(front);
	const Fd kept_memory(memory_file(Kind::memory, front.bytes(), held_from, held_text));
	const int memory = kept_memory.get();
	if (memory < 0 && (errno == ENOSYS || errno == EINVAL))
		GTEST_SKIP() << "no sealed memfd here: " << std::strerror(errno);
	ASSERT_GE(memory, 0) << std::strerror(errno);
	Store store;
	Sender sender;
	{
		// The banner and the status text are the first two writes.
		Options options = handing(store, sock, {{"backlog", memory}});
		const auto settings = failing(
		    {"NO_NOWAIT=1", "FAIL_CALL=writev", "FAIL_AFTER=2", error_setting(EIO)});
		options.env.insert(options.env.end(), settings.begin(), settings.end());
		Server server(options);
		EXPECT_EQ(describe(server.wait_exit()), exited(1));
		EXPECT_EQ(server.output(), start_up);
		EXPECT_EQ(server.errors(), reported(facts::failure::writing, EIO));
	}
	std::array<char, sizeof(kept::Header)> header{};
	ASSERT_EQ(pread(memory, header.data(), header.size(), 0),
	          static_cast<ssize_t>(header.size()));
	std::uint32_t failed = 0;
	std::memcpy(&failed, header.data() + offsetof(kept::Header, failed), sizeof failed);
	EXPECT_NE(failed, 0U) << "the memory is not marked";
	store.collect();
	ASSERT_GE(store.kept("drops-told"), 0) << "no count kept";
	{
		Options options = store.hand_over(sock, {"drops-told"});
		options.hand_over_more.push_back(memory);
		options.env.back() += ":backlog";
		options.listen_fds = "3";
		Server server(options);
		ASSERT_TRUE(server.wait_for_start_up()) << server.output() << server.errors();
		ASSERT_TRUE(send_paced(server, {&sender}, {"second\n"}));
		EXPECT_TRUE(stops_cleanly(server, SIGTERM, start_up + "second\n", told_12));
	}
	store.collect();
	EXPECT_TRUE(forgotten_and_replaced(store, "backlog"));
	ASSERT_GE(store.kept("backlog"), 0);
	{
		Server server(store.hand_over(sock, {"drops-told", "backlog"}));
		ASSERT_TRUE(server.wait_for_start_up()) << server.output() << server.errors();
		ASSERT_TRUE(send_paced(server, {&sender}, {"third\n"}));
		EXPECT_TRUE(stops_cleanly(server, SIGTERM, start_up + "third\n"));
	}
}

struct Unopened {
	const char *name;
	const char *names;       // after the socket's, in LISTEN_FDNAMES
	const char *listen_fds;  // LISTEN_FDS
	bool count_open = false; // descriptor 4 a kept count, the rest not open
};

void PrintTo(const Unopened &param, std::ostream *out)
{
	*out << param.name;
}

class NamedNotOpen : public testing::TestWithParam<Unopened>
{
};

// A descriptor named and not open is a start that cannot be right: else
// the server's own descriptors could take its number later.
TEST_P(NamedNotOpen, FailsTheStart)
{
	const Unopened &param = GetParam();
	const Fd sock(support::bind_udp_port());
	ASSERT_GE(sock.get(), 0) << std::strerror(errno);
	const Fd count(param.count_open ? eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK) : -1);
	Options options{.env = {std::string("LISTEN_FDNAMES=echo_zer_udp.socket:") + param.names},
	                .hand_over = sock.get(),
	                .listen_fds = param.listen_fds};
	if (count.get() >= 0)
		options.hand_over_more.push_back(count.get());
	Server server(options);
	EXPECT_EQ(describe(server.wait_exit()), exited(1));
	EXPECT_EQ(server.output(), facts::banner);
	EXPECT_EQ(server.errors(), reported(facts::failure::making_socket, EBADF));
}

INSTANTIATE_TEST_SUITE_P(Kept, NamedNotOpen,
                         testing::Values(Unopened{"none_open", "drops-told:backlog", "3"},
                                         Unopened{"the_last_not_open", "drops-told:backlog", "3",
                                                  true},
                                         // Its stream is closed before the start is checked whole.
                                         Unopened{"output_not_open", "output", "2"}),
                         by_name);

// A datagram socket `receiver` at `path`, whose queue nobody reads, filled
// until a new sender's first message finds no room; false when it cannot be.
bool fill_queue(const std::string &path, int receiver)
{
	sockaddr_un address{};
	address.sun_family = AF_UNIX;
	std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
	(void)unlink(path.c_str());
	if (receiver < 0 ||
	    bind(receiver, reinterpret_cast<const sockaddr *>(&address), sizeof address) != 0)
		return false;
	// A sender's own buffer may run out before the queue does: more senders.
	for (int senders = 0; senders < 1000; ++senders) {
		const int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
		if (fd < 0)
			return false;
		long sent = 0;
		while (sendto(fd, "filler", 6, MSG_DONTWAIT,
		              reinterpret_cast<const sockaddr *>(&address), sizeof address) == 6)
			++sent;
		const int error = errno;
		close(fd);
		if (error != EAGAIN)
			return false;
		if (sent == 0)
			return true;
	}
	return false;
}

// A manager whose queue is full is tried for a while, never waited on
// without limit: the server then keeps nothing, starts as it would without
// a store, and says so once.
TEST(KeptManager, FullQueueIsGivenUpOn)
{
	const std::string path = "/tmp/echo_zer_udp-full." + std::to_string(getpid());
	const Fd receiver(socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
	if (!fill_queue(path, receiver.get())) {
		const int error = errno;
		(void)unlink(path.c_str());
		GTEST_SKIP() << "no full datagram queue could be made: " << std::strerror(error);
	}
	const Fd sock(support::bind_udp_port());
	ASSERT_GE(sock.get(), 0) << std::strerror(errno);
	const auto begun = std::chrono::steady_clock::now();
	Server server({.env = {"NOTIFY_SOCKET=" + path}, .hand_over = sock.get()});
	ASSERT_TRUE(server.wait_for_start_up()) << server.output() << server.errors();
	const auto waited = std::chrono::steady_clock::now() - begun;
	// A lower bound only: the retries are poll()s of a fixed length.
	EXPECT_GE(waited, std::chrono::milliseconds(1900)) << "the full queue was not tried again";
	testing::Test::RecordProperty(
	    "start_ms",
	    std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(waited).count()));
	Sender sender;
	ASSERT_TRUE(send_paced(server, {&sender}, {"after\n"}));
	EXPECT_TRUE(stops_cleanly(server, SIGTERM, start_up + "after\n",
	                          not_kept_notice + std::strerror(EAGAIN) + "\n"));
	// Nothing of the server's reached the queue.
	std::array<char, 256> message{};
	for (ssize_t size = 0;
	     (size = recv(receiver.get(), message.data(), message.size(), MSG_DONTWAIT)) >= 0;)
		EXPECT_EQ(std::string(message.data(), static_cast<std::size_t>(size)), "filler");
	(void)unlink(path.c_str());
}

// The fuzz of the real server: sound memories, changed at random where
// faults were found before, each handed to the server. Whatever the check
// says, the server does that and nothing else, and stops on SIGTERM.
class Fuzzed
{
	// Its own per run, so that a run is made again from the seed and its index alone.
	std::mt19937_64 rng_;

      public:
	Fuzzed(std::uint64_t seed, long run, std::uint32_t sock_id)
	    : rng_(seeded(seed, run)), front(sock_id)
	{
		lay_sound();
		// One change most often: each more is likelier to refuse it.
		const std::uint64_t count = one_of<std::uint64_t>({1, 1, 1, 1, 1, 2, 2, 2, 3, 4});
		for (std::uint64_t i = 0; i < count; ++i)
			change();
	}

	Front front;
	std::uint64_t ring_from = 0;
	std::string ring;    // held from `ring_from` on
	std::string changes; // what was done to it, for the failure message

      private:
	static std::mt19937_64 seeded(std::uint64_t seed, long run)
	{
		std::seed_seq words{static_cast<std::uint32_t>(seed),
		                    static_cast<std::uint32_t>(seed >> 32),
		                    static_cast<std::uint32_t>(run)};
		return std::mt19937_64(words);
	}
	std::uint64_t below(std::uint64_t bound)
	{
		return std::uniform_int_distribution<std::uint64_t>(0, bound - 1)(rng_);
	}
	std::uint64_t between(std::uint64_t low, std::uint64_t high)
	{
		return std::uniform_int_distribution<std::uint64_t>(low, high)(rng_);
	}
	template <typename T> T one_of(std::initializer_list<T> values)
	{
		return values.begin()[below(values.size())];
	}

	// Bytes that show where they came from: a byte out of place shows.
	static char pattern(std::uint64_t position)
	{
		return static_cast<char>(position % 251);
	}

	void lay_sound()
	{
		Positions &at = front.at();
		const std::uint64_t laps =
		    one_of<std::uint64_t>({0, 1, between(2, 1000), kept::position_max / lap - 2});
		const std::uint64_t tail = laps * lap + below(lap);
		const std::uint64_t most = one_of<std::uint64_t>(
		    {0, 2000, 300000, below(20) == 0 ? backlog_capacity : 1024});
		std::uint64_t held = between(0, most);
		std::uint64_t restarted_at = one_of<std::uint64_t>({0, tail / lap * lap});
		std::uint64_t from = tail;
		switch (below(4)) {
		case 0: // began again at the front of the next lap
			restarted_at = (tail / lap + 1) * lap;
			from = restarted_at;
			break;
		case 1: // killed as it began again
			restarted_at = (tail / lap + 1) * lap;
			held = 0;
			break;
		default:
			break;
		}
		const std::uint64_t head = from + held;
		at.restarted_at.store(restarted_at);
		at.tail.store(tail);
		at.head.store(restarted_at > tail && held == 0 ? tail : head);
		if (held > 0 && below(3) == 0)
			at.writing_to.store(from + between(1, std::min(held, write_max)));
		ring_from = from;
		ring.resize(held);
		for (std::uint64_t i = 0; i < held; ++i)
			ring[i] = pattern(from + i);

		// What a server of another address space left in the vectors.
		Batch &batch = front.batch();
		for (std::size_t i = 0; i < batch_size; ++i) {
			auto *hdr = reinterpret_cast<unsigned char *>(&batch.messages[i].msg_hdr);
			for (std::size_t b = 0; b < sizeof(msghdr); ++b)
				hdr[b] = static_cast<unsigned char>(below(256));
		}
		for (auto *vectors : {&batch.buffer_iov, &batch.payloads}) {
			auto *bytes = reinterpret_cast<unsigned char *>(vectors);
			for (std::size_t b = 0; b < sizeof *vectors; ++b)
				bytes[b] = static_cast<unsigned char>(below(256));
		}
		if (below(2) == 0)
			return;
		// A receive not all handed on.
		const std::size_t count = between(1, batch_size);
		std::uint64_t received = 0;
		for (std::size_t i = 0; i < count; ++i) {
			const std::size_t size =
			    below(4) == 0 ? datagram_max : below(datagram_max + 1);
			for (std::size_t b = 0; b < size; ++b)
				batch.buffers[i][b] = static_cast<char>('a' + (i + b) % 26);
			batch.messages[i].msg_len = static_cast<unsigned int>(size);
			received += size;
		}
		InFlight &in_flight = batch.in_flight;
		in_flight.pending.store(true);
		in_flight.ring_head.store(below(4) == 0 ? between(0, at.head.load())
		                                        : at.head.load());
		in_flight.taken.store(between(0, received));
		if (below(3) == 0)
			in_flight.writing.store(between(0, received));
	}

	void flip(std::size_t from, std::size_t size)
	{
		const std::size_t bit = below(size * 8);
		char &byte = front.data()[from + bit / 8];
		byte = static_cast<char>(static_cast<unsigned char>(byte) ^ (1U << (bit % 8)));
		changes += " flip bit " + std::to_string(bit % 8) + " of byte " +
		           std::to_string(from + bit / 8) + ";";
	}

	void change()
	{
		Positions &at = front.at();
		InFlight &in_flight = front.batch().in_flight;
		const std::array<std::pair<const char *, std::atomic<std::uint64_t> *>, 7> fields{{
		    {"head", &at.head},
		    {"restarted_at", &at.restarted_at},
		    {"tail", &at.tail},
		    {"writing_to", &at.writing_to},
		    {"in_flight.ring_head", &in_flight.ring_head},
		    {"in_flight.taken", &in_flight.taken},
		    {"in_flight.writing", &in_flight.writing},
		}};
		const auto &[name, field] = fields[below(fields.size())];
		const std::uint64_t two_32 = std::uint64_t{1} << 32;
		// Weighted towards the changes that may still check out, so that
		// both ways through the server are tried often.
		switch (below(10)) {
		case 0:
			flip(0, sizeof(kept::Header));
			break;
		case 1:
			flip(kept::batch_offset, sizeof(InFlight));
			break;
		case 2:
		case 3: {
			const std::uint64_t value = one_of<std::uint64_t>(
			    {0, 1, below(64), lap - 1, lap, lap + 1, backlog_capacity,
			     backlog_capacity + 1, write_max, two_32 - 1, two_32,
			     kept::position_max, kept::position_max + 1, all_ones, all_ones - lap,
			     rng_()});
			field->store(value);
			changes += std::string(" ") + name + " = " + std::to_string(value) + ";";
			break;
		}
		case 4:
		case 5:
		case 6: {
			const std::uint64_t by =
			    below(3) != 0
			        ? between(1, 16)
			        : one_of<std::uint64_t>({datagram_max, write_max, backlog_capacity,
			                                 lap, two_32, std::uint64_t{1} << 63});
			const bool up = below(2) == 0;
			field->store(up ? field->load() + by : field->load() - by);
			changes += std::string(" ") + name + (up ? " += " : " -= ") +
			           std::to_string(by) + ";";
			break;
		}
		case 7:
		case 8: {
			const std::size_t i = below(batch_size);
			unsigned int &length = front.batch().messages[i].msg_len;
			length = below(2) == 0
			             ? static_cast<unsigned int>(between(length, datagram_max))
			             : one_of<unsigned int>(
			                   {datagram_max + 1, 1088, 2000, 1000000, 0xffffffffU});
			changes +=
			    " msg_len[" + std::to_string(i) + "] = " + std::to_string(length) + ";";
			break;
		}
		default: {
			const std::size_t count = between(1, 8);
			for (std::size_t n = 0; n < count; ++n) {
				const std::size_t at_byte = below(sizeof(kept::Header));
				front.data()[at_byte] = static_cast<char>(below(256));
				changes += " header byte " + std::to_string(at_byte) + " set;";
			}
			break;
		}
		}
	}
};

// What the server writes first from a memory taken over: the ring's bytes
// from where its consumer drains, then what is left of a pending receive.
// Nothing, and false, where the positions say more than the ring holds or a
// length more than a buffer: no memory that checks out does.
bool taken_over_bytes(Front &front, int memory, std::string &bytes)
{
	Positions &at = front.at();
	const std::uint64_t head = at.head.load();
	// A restart begun and not made is none (the ring is empty then).
	const std::uint64_t restarted_at =
	    at.restarted_at.load() > head ? 0 : at.restarted_at.load();
	const std::uint64_t from = std::max(at.tail.load(), restarted_at);
	if (from < head && head - from > backlog_capacity)
		return false;
	bytes = from < head ? ring_bytes(memory, from, head) : "";
	const Batch &batch = front.batch();
	if (batch.in_flight.pending.load() && batch.in_flight.ring_head.load() == head) {
		std::uint64_t skip = batch.in_flight.taken.load();
		for (std::size_t i = 0; i < batch_size; ++i) {
			const std::uint64_t size = batch.messages[i].msg_len;
			if (size > datagram_max) {
				bytes.clear();
				return false;
			}
			const std::uint64_t skipped = std::min(skip, size);
			skip -= skipped;
			bytes.append(batch.buffers[i].data() + skipped, size - skipped);
		}
	}
	return true;
}

std::uint64_t from_environment(const char *name, std::uint64_t fallback)
{
	const char *text = std::getenv(name);
	return text != nullptr && *text != '\0' ? std::strtoull(text, nullptr, 0) : fallback;
}

struct Outcome {
	bool taken = false;
	std::string fault; // empty: the server did what it must
};

Outcome one_run(std::uint64_t seed, long run, int sock, const Sender &sender)
{
	Fuzzed fuzzed(seed, run, socket_id(sock));
	Front &front = fuzzed.front;
	const kept::Verdict verdict = kept::check(front.bytes(), socket_id(sock));
	Outcome outcome{.taken = verdict.take, .fault = {}};
	const auto fault = [&](const std::string &what) {
		outcome.fault =
		    what + "\n  changes:" + fuzzed.changes + "\n  verdict: " + shown(verdict);
		return outcome;
	};
	const Fd kept_memory(
	    memory_file(Kind::memory, front.bytes(), fuzzed.ring_from, fuzzed.ring));
	const int memory = kept_memory.get();
	if (memory < 0)
		return fault(std::string("no memory made: ") + std::strerror(errno));
	// Only a memory that checks out has lengths and positions to follow.
	std::string held;
	if (verdict.sound && !taken_over_bytes(front, memory, held))
		return fault("checks out, and holds more than a memory can");
	// The check's count against the order the server writes in.
	if (verdict.sound && verdict.held != held.size())
		return fault("the check counts " + std::to_string(verdict.held) +
		             " bytes held, the memory " + std::to_string(held.size()));
	std::string errors;
	if (verdict.take && verdict.again > 0)
		errors = repeat_notice + std::to_string(verdict.again) + " byte\n";
	if (!verdict.take && (!verdict.sound || verdict.held > 0))
		errors = refused_notice + std::to_string(verdict.held) + " byte\n";
	const std::string before = start_up + (verdict.take ? held : "");
	const std::string datagram = "run " + std::to_string(run) + "\n";

	Store store;
	Server server(handing(store, sock, {{"backlog", memory}}));
	if (!server.wait_for_output(before.size()))
		return fault("wrote " + std::to_string(server.output().size()) + " of the " +
		             std::to_string(before.size()) + " bytes first; " +
		             testing::PrintToString(server.errors()));
	if (auto sent = sender.send(datagram); !sent)
		return fault(sent.message());
	(void)server.wait_for_output(before.size() + datagram.size());
	if (auto stopped = stops_cleanly(server, SIGTERM, before + datagram, errors); !stopped)
		return fault(stopped.message());
	// The server has ended: all it said is queued already.
	store.collect(0);
	if (!verdict.take && !forgotten_and_replaced(store, "backlog"))
		return fault("the memory refused is still kept");
	if (verdict.take && said(store, "FDSTOREREMOVE=1\nFDNAME=backlog"))
		return fault("the memory taken is forgotten");
	return outcome;
}

TEST(KeptFuzz, RealServerNeverMishandles)
{
	const std::uint64_t seed = from_environment("KEPT_FUZZ_SEED", 0x6b657074);
	const auto runs = static_cast<long>(from_environment("KEPT_FUZZ_RUNS", wrapped() ? 3 : 25));
	{
		const int probe = memfd_create("probe", MFD_CLOEXEC | MFD_ALLOW_SEALING);
		if (probe < 0 || fcntl(probe, F_ADD_SEALS, F_SEAL_SHRINK) != 0)
			GTEST_SKIP() << "no sealed memfd here: " << std::strerror(errno);
		close(probe);
	}
	const Fd sock(support::bind_udp_port());
	ASSERT_GE(sock.get(), 0) << std::strerror(errno);
	Sender sender;
	long taken_count = 0;
	long refused_count = 0;
	long faulty = 0;
	constexpr long faults_shown = 20;
	const auto begun = std::chrono::steady_clock::now();
	for (long run = 0; run < runs; ++run) {
		const Outcome outcome = one_run(seed, run, sock.get(), sender);
		(outcome.taken ? taken_count : refused_count) += 1;
		if (outcome.fault.empty())
			continue;
		if (++faulty <= faults_shown)
			ADD_FAILURE() << "KEPT_FUZZ_SEED=" << seed << ", run " << run
			              << " (KEPT_FUZZ_RUNS=" << run + 1
			              << " runs it last): " << outcome.fault;
	}
	const auto seconds =
	    std::chrono::duration<double>(std::chrono::steady_clock::now() - begun);
	testing::Test::RecordProperty("runs", std::to_string(runs));
	testing::Test::RecordProperty("taken", std::to_string(taken_count));
	testing::Test::RecordProperty("refused", std::to_string(refused_count));
	testing::Test::RecordProperty("faulty", std::to_string(faulty));
	std::printf("kept fuzz, seed %llu: %ld runs, %ld taken, %ld refused, %ld faulty, %.1f s\n",
	            static_cast<unsigned long long>(seed), runs, taken_count, refused_count, faulty,
	            seconds.count());
}

} // namespace
