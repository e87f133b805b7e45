// A stop signal (SIGTERM, SIGINT, SIGHUP) ends the server only once it has
// written out what it holds, and then by that signal; a restart on a held
// socket loses nothing.
#include "harness.hpp"
#include "support/kernel_view.hpp"
#include "support/port_socket.hpp"

#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <thread>

using namespace harness;
using namespace std::chrono_literals;

namespace
{

class StopWith : public testing::TestWithParam<int>
{
};

// Nothing already received may still be held back when the signal comes.
TEST_P(StopWith, LosesNothingOnceIdle)
{
	Server server;
	ASSERT_TRUE(server.wait_for_start_up()) << server.output();
	Sender sender;
	std::vector<std::string> datagrams;
	std::string expected = start_up;
	for (long i = 0; i < 3000; ++i) {
		datagrams.push_back(numbered(0, i));
		expected += datagrams.back();
	}
	ASSERT_TRUE(send_paced(server, {&sender}, datagrams));
	EXPECT_TRUE(stops_cleanly(server, GetParam(), expected));
}

// Two megabytes the reader has not read yet, most of them in the backlog:
// all of them are written before the signal ends the server.
TEST_P(StopWith, WritesOutWhatItHolds)
{
	Server server;
	ASSERT_TRUE(server.wait_for_start_up()) << server.output();
	Sender sender;
	support::SocketState counts;
	ASSERT_TRUE(send_taken(sender, 0, 2000, counts));
	EXPECT_TRUE(stops_cleanly(server, GetParam(), start_up + numbered_run(0, 2000)));
}

// Datagrams still in the socket's queue when the signal comes are taken
// and written too: here the server is stopped while they arrive.
TEST_P(StopWith, TakesWhatTheSocketHeld)
{
	Server server;
	ASSERT_TRUE(server.wait_for_start_up()) << server.output();
	ASSERT_TRUE(server.pause());
	Sender sender;
	std::string expected = start_up;
	for (long i = 0; i < 100; ++i) {
		ASSERT_TRUE(sender.send(numbered(0, i)));
		expected += numbered(0, i);
	}
	ASSERT_TRUE(eventually([] { return support::socket_state().queued > 0; }));
	ASSERT_TRUE(server.signal(GetParam()));
	ASSERT_TRUE(server.resume());
	EXPECT_EQ(describe(server.wait_exit()), killed_by(GetParam()));
	EXPECT_EQ(server.output(), expected);
	EXPECT_EQ(server.errors(), "");
}

// The terminal the server writes to hangs up while it writes out, as when
// its window is closed: no write can succeed any more, and the stop ends the
// server at once, by its signal, with nothing to report to that terminal.
TEST_P(StopWith, EndsAtOnceWhenItsTerminalHangsUp)
{
	if (!terminal_available())
		GTEST_SKIP() << no_terminal;
	Server server({.output = Output::terminal});
	ASSERT_TRUE(server.wait_for_start_up()) << server.output();
	Sender sender;
	support::SocketState counts;
	ASSERT_TRUE(send_taken(sender, 0, 1000, counts));
	ASSERT_TRUE(server.signal(GetParam()));
	EXPECT_EQ(server.wait_exit_unread(stop_reaches_the_server), -1)
	    << "ended before all was written";
	server.close_output();
	EXPECT_EQ(describe(server.wait_exit_unread()), killed_by(GetParam()));
	(void)server.wait_exit();
	EXPECT_EQ(server.errors(), "");
}

INSTANTIATE_TEST_SUITE_P(Stop, StopWith, testing::Values(SIGTERM, SIGINT, SIGHUP),
                         [](const auto &info) { return std::string(sigabbrev_np(info.param)); });

struct TwoSignals {
	const char *name;
	int first;
	int second;
};

class SecondSignal : public testing::TestWithParam<TwoSignals>
{
};

// A reader that never reads again cannot hold the server: the write-out
// waits for it, and a second signal, of either kind, ends the server at once.
TEST_P(SecondSignal, EndsAWriteOutAtOnce)
{
	const auto &param = GetParam();
	Server server;
	ASSERT_TRUE(server.wait_for_start_up()) << server.output();
	Sender sender;
	support::SocketState counts;
	ASSERT_TRUE(send_taken(sender, 0, 1000, counts));
	ASSERT_TRUE(server.signal(param.first));
	EXPECT_EQ(server.wait_exit_unread(stop_reaches_the_server), -1)
	    << "ended before all was written";
	ASSERT_TRUE(server.signal(param.second));
	EXPECT_EQ(describe(server.wait_exit_unread()), killed_by(param.second));
}

INSTANTIATE_TEST_SUITE_P(Stop, SecondSignal,
                         testing::Values(TwoSignals{"term_term", SIGTERM, SIGTERM},
                                         TwoSignals{"int_int", SIGINT, SIGINT},
                                         TwoSignals{"int_then_term", SIGINT, SIGTERM},
                                         TwoSignals{"hup_hup", SIGHUP, SIGHUP},
                                         TwoSignals{"term_then_hup", SIGTERM, SIGHUP}),
                         by_name);

struct Restarts {
	std::vector<std::string> outputs;
	std::vector<std::string> statuses;
	// The datagrams sent by each stop signal, and by each start-up text seen.
	std::vector<long> at_signal;
	std::vector<long> at_start;
};

// Restarts the server `count` times while `stream` sends, each instance
// running for a while; the reader pauses now and then. The stream ends while
// the last instance runs, which then takes everything sent. `held`: the
// socket handed to each instance, or -1 for one of its own.
testing::AssertionResult restart(int held, PacedStream &stream, int count, Restarts &runs)
{
	for (int i = 0; i <= count; ++i) {
		Server server({.hand_over = held});
		if (!server.wait_for_start_up())
			return testing::AssertionFailure()
			       << "instance " << i << " did not start: " << server.errors();
		runs.at_start.push_back(stream.sent());
		// Read for a while, or, every other time, let the output wait.
		if (i % 2 == 0)
			(void)server.wait_for_output(SIZE_MAX, 400ms);
		else
			std::this_thread::sleep_for(400ms);
		if (i == count) {
			stream.stop_early();
			if (!stream.finish())
				return testing::AssertionFailure() << "the sender failed";
			if (!eventually([] { return support::socket_state().queued == 0; }))
				return testing::AssertionFailure() << "datagrams left queued";
		}
		runs.at_signal.push_back(stream.sent());
		runs.statuses.push_back(describe(server.stop(SIGTERM)));
		if (!server.errors().empty())
			return testing::AssertionFailure()
			       << "instance " << i << ": " << server.errors();
		runs.outputs.push_back(
		    server.output().substr(std::min(start_up.size(), server.output().size())));
	}
	return testing::AssertionSuccess();
}

// Every instance is ended by the signal, and its output holds whole lines
// of one sender, in order: returned one list per instance.
testing::AssertionResult each_in_order(const Restarts &runs, std::vector<std::vector<long>> &seen)
{
	long last = -1;
	for (std::size_t i = 0; i < runs.outputs.size(); ++i) {
		if (runs.statuses[i] != killed_by(SIGTERM))
			return testing::AssertionFailure()
			       << "instance " << i << ": " << runs.statuses[i];
		std::vector<std::vector<long>> by_sender;
		if (auto read = read_numbered(runs.outputs[i], by_sender); !read)
			return read << " (instance " << i << ")";
		seen.push_back(by_sender.empty() ? std::vector<long>{} : by_sender[0]);
		for (const long number : seen.back()) {
			if (number <= last)
				return testing::AssertionFailure()
				       << "instance " << i << ": " << number << " after " << last;
			last = number;
		}
	}
	return testing::AssertionSuccess();
}

constexpr long restart_pace = 5000; // datagrams a second
constexpr long restart_most = restart_pace * 120;
constexpr int restart_count = 5;

// With the socket held across restarts, as the socket unit holds it, what
// arrives while no server runs waits in it: every datagram once, in order.
TEST(Restart, OnAHeldSocketLosesNothing)
{
	const int held = support::bind_udp_port();
	ASSERT_GE(held, 0) << std::strerror(errno);
	// The queue a socket unit gives it, where this process may.
	const int queue = facts::queue_bytes;
	if (can_force_queue()) {
		ASSERT_EQ(setsockopt(held, SOL_SOCKET, SO_RCVBUFFORCE, &queue, sizeof queue), 0);
	}
	PacedStream stream(0, restart_most, restart_pace);
	Restarts runs;
	ASSERT_TRUE(restart(held, stream, restart_count, runs));
	std::vector<std::vector<long>> seen;
	ASSERT_TRUE(each_in_order(runs, seen));
	long expected = 0;
	for (const auto &instance : seen) {
		for (const long number : instance)
			ASSERT_EQ(number, expected++);
	}
	EXPECT_EQ(expected, stream.sent());
	close(held);
}

// With a socket of its own, only what is sent between a stop signal and the
// next start-up may be missing: nothing an instance had received.
TEST(Restart, OnItsOwnSocketLosesOnlyWhatCameWhileUnbound)
{
	PacedStream stream(0, restart_most, restart_pace);
	Restarts runs;
	ASSERT_TRUE(restart(-1, stream, restart_count, runs));
	std::vector<std::vector<long>> seen;
	ASSERT_TRUE(each_in_order(runs, seen));
	long expected = 0;
	for (std::size_t i = 0; i < seen.size(); ++i) {
		for (const long number : seen[i]) {
			if (number != expected) {
				// A gap: allowed only before an instance's first datagram,
				// among what was sent after the stop signal of the one
				// before and before this one's start-up.
				ASSERT_GE(expected, i == 0 ? 0 : runs.at_signal[i - 1])
				    << "missing " << expected;
				// One datagram may have been on its way when the start-up was seen.
				ASSERT_LE(number, runs.at_start[i] + 1) << "missing " << number - 1;
				ASSERT_EQ(number, seen[i].front()) << "a gap inside instance " << i;
			}
			expected = number + 1;
		}
	}
	EXPECT_EQ(expected, stream.sent());
}

// Output to a stream socket, as to the journal: at a stop the server waits
// until its reader has read everything, so that a server started next
// cannot have its lines read first.
TEST(StopToAStream, WaitsUntilTheReaderHasReadAll)
{
	std::array<int, 2> ends{};
	ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends.data()), 0);
	Server server({.output = Output::file, .output_file = ends[1]});
	close(ends[1]);
	std::string read;
	const auto read_some = [&] {
		std::array<char, 4096> buffer{};
		const ssize_t size = recv(ends[0], buffer.data(), buffer.size(), MSG_DONTWAIT);
		if (size > 0)
			read.append(buffer.data(), static_cast<std::size_t>(size));
		return size;
	};
	ASSERT_TRUE(eventually([&] {
		(void)read_some();
		return read.size() >= start_up.size();
	}));
	Sender sender;
	ASSERT_TRUE(sender.send("last\n"));
	// Unread: the server has written it, and waits at the stop.
	ASSERT_TRUE(eventually([&] {
		int unread = 0;
		return ioctl(ends[0], FIONREAD, &unread) == 0 && unread == 5;
	}));
	ASSERT_TRUE(server.signal(SIGTERM));
	std::this_thread::sleep_for(300ms);
	EXPECT_TRUE(server.running()) << "ended with its output unread";
	ASSERT_TRUE(eventually([&] { return read_some() == 0; }));
	EXPECT_EQ(read, start_up + "last\n");
	EXPECT_EQ(describe(server.wait_exit()), killed_by(SIGTERM));
	close(ends[0]);
}

} // namespace
