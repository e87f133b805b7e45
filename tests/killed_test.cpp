// A server killed under the service manager loses nothing it received: what
// it held waits in memory the manager keeps, and the next server on the
// socket writes it first, in order. What its last write was writing may show
// twice; that is told, once.
#include "harness.hpp"
#include "support/port_socket.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <string>
#include <thread>

using namespace harness;

namespace
{

constexpr std::size_t size = numbered_datagram_size;
const std::string repeat_notice = "Bi aldiz ager daitezke: ";
const std::string refused_notice = "Gordetakoa hartu gabe: ";

// The bytes a notice of `text` counts, or -1 when there is none; the notice
// must be the only one of its kind.
long told(const std::string &errors, const std::string &text)
{
	const auto at = errors.find(text);
	if (at == std::string::npos || errors.find(text, at + 1) != std::string::npos)
		return -1;
	return std::stol(errors.substr(at + text.size()));
}

struct Kill {
	const char *name;
	std::vector<std::string>
	    settings;          // for the call-failing library; none: SIGKILL by the test
	bool reader_pauses;    // nobody reads the first server's output
	bool repeats;          // the last write's bytes are written again
	bool straight = false; // the kill comes at a write straight out
};

// True where a pipe takes a write that does not wait (not on Debian 12's
// kernel, 6.1): only then does the server write straight out to one.
bool pipe_takes_nowait()
{
	std::array<int, 2> ends{};
	if (pipe2(ends.data(), O_CLOEXEC) != 0)
		return false;
	char byte = 'x';
	iovec one{&byte, 1};
	const bool taken = pwritev2(ends[1], &one, 1, -1, RWF_NOWAIT) == 1;
	close(ends[0]);
	close(ends[1]);
	return taken;
}

class Killed : public testing::TestWithParam<Kill>
{
};

// What the first server wrote and what the next one writes make every
// datagram sent, in order; the bytes of at most the last write twice, told.
TEST_P(Killed, NextServerWritesWhatItHeld)
{
	const Kill &kill = GetParam();
	if (kill.straight && !pipe_takes_nowait())
		GTEST_SKIP()
		    << "this kernel's pipes refuse writes that do not wait: none goes straight out";
	// Through a paused reader 3 MB, most of it waiting in the backlog; else a
	// few, one at a time, so that each receive takes one.
	const long count = kill.reader_pauses ? 3000 : 10;
	const int held = support::bind_udp_port();
	ASSERT_GE(held, 0) << std::strerror(errno);
	Store store;
	Sender sender;
	std::string before;
	{
		Options options{
		    .env = failing(kill.settings), .pipe_size = 64 << 10, .hand_over = held};
		options.env.push_back(store.env());
		Server server(options);
		ASSERT_TRUE(server.wait_for_start_up()) << server.output() << server.errors();
		if (kill.reader_pauses) {
			support::SocketState counts;
			ASSERT_TRUE(send_taken(sender, 0, static_cast<std::size_t>(count), counts));
			ASSERT_EQ(counts.drops, 0U);
			EXPECT_EQ(describe(server.stop(SIGKILL)), killed_by(SIGKILL));
		} else {
			// What comes once it is dead waits in the socket.
			for (long seq = 0; seq < count; ++seq) {
				ASSERT_TRUE(sender.send(numbered(0, seq, size)));
				std::this_thread::sleep_for(std::chrono::milliseconds(20));
			}
			EXPECT_EQ(describe(server.wait_exit()), killed_by(SIGKILL))
			    << server.errors();
		}
		EXPECT_EQ(server.errors(), "");
		ASSERT_TRUE(server.output().starts_with(start_up)) << server.output();
		before = server.output().substr(start_up.size());
	}
	store.collect();
	ASSERT_GE(store.kept("backlog"), 0) << "no memory kept";
	const std::string all = numbered_run(0, count, size);
	ASSERT_TRUE(all.starts_with(before))
	    << "the first server's output is not a start of what was sent";

	Server next(store.hand_over(held, {"drops-told", "backlog"}));
	ASSERT_TRUE(next.wait_for_output(start_up.size() + all.size() - before.size()))
	    << next.output().size() << " bytes from the next server; " << next.errors();
	EXPECT_EQ(describe(next.stop(SIGTERM)), killed_by(SIGTERM));
	ASSERT_TRUE(next.output().starts_with(start_up));
	const std::string after = next.output().substr(start_up.size());

	ASSERT_TRUE(all.ends_with(after))
	    << "the next server's output is not the rest of what was sent";
	const std::size_t twice = before.size() + after.size() - all.size();
	const long said = told(next.errors(), repeat_notice);
	if (kill.repeats) {
		EXPECT_GE(said, static_cast<long>(twice)) << next.errors();
		EXPECT_LE(said, 256L << 10) << "more than a write's worth";
	} else {
		EXPECT_EQ(twice, 0U);
		EXPECT_EQ(next.errors(), "");
	}
	// Where the kill came right after a write, the whole of it again: one
	// datagram, or more where the writer was slow to wake and took them at
	// once, as a busy guest makes it.
	if (kill.repeats && !kill.reader_pauses) {
		EXPECT_GE(twice, size);
		EXPECT_EQ(twice % size, 0U) << "part of a datagram twice";
		EXPECT_EQ(said, static_cast<long>(twice));
	}
	close(held);
}

INSTANTIATE_TEST_SUITE_P(
    Kept, Killed,
    testing::Values(
        // Blocked in a write to a full pipe, megabytes in the backlog.
        Kill{"while_the_reader_pauses", {}, true, true},
        // A batch received and not handed on yet.
        Kill{"after_a_receive", {"KILL_AFTER_CALL=recvmmsg", "KILL_AFTER_COUNT=3"}, false, false},
        // A payload written straight out, before the write was noted.
        Kill{"after_a_write_straight_out",
             {"KILL_AFTER_CALL=pwritev2", "KILL_AFTER_COUNT=3"},
             false,
             true,
             true},
        // A payload written from the backlog, before the write was noted.
        Kill{"after_a_write_from_the_backlog",
             {"NO_NOWAIT=1", "KILL_AFTER_CALL=writev", "KILL_AFTER_COUNT=3"},
             false,
             true}),
    by_name);

enum class Unlike { socket, layout, size };

struct Refusal {
	const char *name;
	Unlike unlike;
	long held; // the bytes the notice counts; -1: no notice
};

class KeptMemory : public testing::TestWithParam<Refusal>
{
};

// A kept memory the next server cannot take: of another socket, or not laid
// out as this server lays it. It is told once, left out of the store and
// replaced, and the server goes on as new.
TEST_P(KeptMemory, NotTakenIsTold)
{
	const Refusal &refusal = GetParam();
	Store store;
	Sender sender;
	int sock = support::bind_udp_port();
	ASSERT_GE(sock, 0) << std::strerror(errno);
	{
		// Killed right after writing its first payload from the backlog,
		// which it then still holds; or, to leave nothing held, stopped.
		const bool killed = refusal.held != -1;
		Options options{
		    .env = failing(killed ? std::vector<std::string>{"NO_NOWAIT=1",
		                                                     "KILL_AFTER_CALL=writev",
		                                                     "KILL_AFTER_COUNT=3"}
		                          : std::vector<std::string>{}),
		    .hand_over = sock};
		options.env.push_back(store.env());
		Server server(options);
		ASSERT_TRUE(server.wait_for_start_up()) << server.output() << server.errors();
		if (killed) {
			ASSERT_TRUE(sender.send(numbered(0, 0, size)));
			EXPECT_EQ(describe(server.wait_exit()), killed_by(SIGKILL))
			    << server.errors();
		} else {
			EXPECT_TRUE(stops_cleanly(server, SIGTERM, start_up));
		}
	}
	store.collect();
	const int kept = store.kept("backlog");
	ASSERT_GE(kept, 0);
	struct stat about {
	};
	ASSERT_EQ(fstat(kept, &about), 0);
	int handed = kept;
	if (refusal.unlike == Unlike::socket) {
		close(sock);
		sock = support::bind_udp_port();
		ASSERT_GE(sock, 0) << std::strerror(errno);
	} else {
		handed = memfd_create("not the server's", MFD_CLOEXEC);
		const off_t length = refusal.unlike == Unlike::layout ? about.st_size : 4096;
		ASSERT_EQ(ftruncate(handed, length), 0);
	}
	Options options = store.hand_over(sock, {"backlog"});
	options.hand_over_more = {handed};

	Server next(options);
	ASSERT_TRUE(next.wait_for_start_up()) << next.output() << next.errors();
	ASSERT_TRUE(send_paced(next, {&sender}, {"after\n"}));
	EXPECT_TRUE(stops_cleanly(
	    next, SIGTERM, start_up + "after\n",
	    refusal.held < 0 ? "" : refused_notice + std::to_string(refusal.held) + " byte\n"));
	store.collect();
	const auto &said = store.said();
	const auto forgotten =
	    std::find(said.begin(), said.end(), "FDSTOREREMOVE=1\nFDNAME=backlog");
	ASSERT_NE(forgotten, said.end()) << "the memory not taken is still kept";
	EXPECT_NE(std::find(forgotten, said.end(), "FDSTORE=1\nFDNAME=backlog"), said.end())
	    << "no new memory kept";
	if (handed != kept)
		close(handed);
	close(sock);
}

INSTANTIATE_TEST_SUITE_P(
    Kept, KeptMemory,
    testing::Values(Refusal{"of_another_socket", Unlike::socket, static_cast<long>(size)},
                    // Nothing lost: nothing to tell.
                    Refusal{"empty_of_another_socket", Unlike::socket, -1},
                    Refusal{"not_laid_out_as_the_server_lays_it", Unlike::layout, 0},
                    Refusal{"of_another_size", Unlike::size, 0}),
    by_name);

} // namespace
