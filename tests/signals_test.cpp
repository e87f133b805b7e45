// Signals: the usual way to stop the server, or to hold it for a while.
#include "harness.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>

using namespace harness;
using namespace std::chrono_literals;

namespace
{

// Under nohup a hang-up is ignored before the server starts: it stays
// ignored, and the server goes on.
TEST(Signals, AHangUpIgnoredAtStartStaysIgnored)
{
	Server server({.ignore_sighup = true});
	ASSERT_TRUE(server.wait_for_start_up()) << server.output();
	Sender sender;
	ASSERT_TRUE(sender.send(numbered(0, 0)));
	ASSERT_TRUE(server.wait_for_output(start_up.size() + numbered_line_size));
	ASSERT_TRUE(server.signal(SIGHUP));
	EXPECT_EQ(server.wait_exit_unread(200ms), -1) << "ended by an ignored hang-up";
	ASSERT_TRUE(sender.send(numbered(0, 1)));
	EXPECT_TRUE(
	    stops_cleanly(server, SIGTERM, start_up + numbered_run(0, 2, numbered_line_size)));
}

// Stopped in the middle of a stream, the server takes up where it was.
TEST(Signals, StopAndContinueInTheMiddleOfAStream)
{
	Server server;
	ASSERT_TRUE(server.wait_for_start_up()) << server.output();
	Sender sender;
	std::string expected = start_up;
	auto send_lines = [&](long from, long to) {
		for (long i = from; i < to; ++i) {
			const std::string line = numbered(0, i);
			if (auto sent = sender.send(line); !sent)
				return sent;
			expected += line;
		}
		return testing::AssertionSuccess();
	};
	ASSERT_TRUE(send_lines(0, 100));
	ASSERT_TRUE(server.wait_for_output(expected.size()));

	// Once the server is seen stopped, these wait in the socket's queue.
	ASSERT_TRUE(server.pause());
	ASSERT_TRUE(send_lines(100, 200));
	ASSERT_TRUE(server.resume());

	ASSERT_TRUE(send_lines(200, 300));
	ASSERT_TRUE(server.wait_for_output(expected.size())) << server.output().size();
	EXPECT_TRUE(server.running());
	EXPECT_TRUE(stops_cleanly(server, SIGTERM, expected));
}

} // namespace
