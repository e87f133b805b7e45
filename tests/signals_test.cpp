// Signals: the usual way to stop the server, or to hold it for a while.
#include "harness.hpp"

#include <gtest/gtest.h>

#include <csignal>

using namespace harness;

namespace
{

class StoppedBy : public testing::TestWithParam<int>
{
};

// Nothing already received may still be held back when the signal comes.
TEST_P(StoppedBy, LosesNothingOnceIdle)
{
	Server server;
	ASSERT_TRUE(server.wait_for_start_up()) << server.output();
	Sender sender;
	std::vector<std::string> datagrams;
	datagrams.reserve(3000);
	std::string expected = start_up;
	for (int i = 0; i < 3000; ++i) {
		datagrams.push_back(std::to_string(i) + (i % 7 == 0 ? "\n" : " "));
		expected += datagrams.back();
	}
	ASSERT_TRUE(send_paced(server, {&sender}, datagrams));
	EXPECT_TRUE(stops_cleanly(server, GetParam(), expected));
}

INSTANTIATE_TEST_SUITE_P(Signals, StoppedBy, testing::Values(SIGTERM, SIGINT),
                         [](const auto &info) { return std::string(sigabbrev_np(info.param)); });

// Stopped in the middle of a stream, the server takes up where it was.
TEST(Signals, StopAndContinueInTheMiddleOfAStream)
{
	Server server;
	ASSERT_TRUE(server.wait_for_start_up()) << server.output();
	Sender sender;
	std::string expected = start_up;
	auto send_lines = [&](int from, int to) {
		for (int i = from; i < to; ++i) {
			const std::string line = std::to_string(i) + "\n";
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
