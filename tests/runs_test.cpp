// Long and random runs: every datagram once, whole or cut as it should be.
#include "harness.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <random>

using namespace harness;

namespace
{

constexpr int long_run_senders = 3;

// How many datagrams the long run sends: ECHO_ZER_UDP_TEST_LONG_RUN, or a
// million. 0 when the setting is not a positive number.
long long_run_count()
{
	const char *text = std::getenv("ECHO_ZER_UDP_TEST_LONG_RUN");
	if (text == nullptr)
		return 1000000;
	char *end = nullptr;
	errno = 0;
	const long count = std::strtol(text, &end, 10);
	if (end == text || *end != '\0' || errno != 0 || count < 1)
		return 0;
	return count;
}

// Each sender's run, from 0 to `per_sender`, whole and in order.
testing::AssertionResult each_sender_in_order(const std::string &out, long per_sender)
{
	std::vector<std::vector<long>> by_sender;
	if (auto read = read_numbered(std::string_view(out).substr(start_up.size()), by_sender);
	    !read)
		return read;
	by_sender.resize(long_run_senders);
	for (int who = 0; who < long_run_senders; ++who) {
		const std::vector<long> &seen = by_sender[static_cast<std::size_t>(who)];
		for (std::size_t i = 0; i < seen.size(); ++i) {
			if (seen[i] != static_cast<long>(i))
				return testing::AssertionFailure()
				       << "sender " << who << ": " << seen[i] << " where " << i
				       << " was due";
		}
		if (seen.size() != static_cast<std::size_t>(per_sender))
			return testing::AssertionFailure()
			       << "sender " << who << ": " << seen.size() << " of " << per_sender;
	}
	return testing::AssertionSuccess();
}

// A million numbered datagrams from three senders, each sender pausing once
// a window is out until the output has caught up.
TEST(Runs, LongEveryDatagramOnceWholeAndInEachSendersOrder)
{
	const long count = long_run_count();
	ASSERT_GT(count, 0) << "ECHO_ZER_UDP_TEST_LONG_RUN must be a positive number, not \""
	                    << std::getenv("ECHO_ZER_UDP_TEST_LONG_RUN") << "\"";
	const long per_sender = (count + long_run_senders - 1) / long_run_senders;
	constexpr long window = 40; // per sender; well within the default queue

	Server server;
	ASSERT_TRUE(server.wait_for_start_up()) << server.output();
	std::vector<Sender> from(long_run_senders);
	std::size_t expected = start_up.size();
	for (long seq = 0; seq < per_sender; seq += window) {
		for (long k = seq; k < std::min(seq + window, per_sender); ++k) {
			for (int who = 0; who < long_run_senders; ++who) {
				ASSERT_TRUE(
				    from[static_cast<std::size_t>(who)].send(numbered(who, k)));
				expected += numbered_line_size;
			}
		}
		ASSERT_TRUE(server.wait_for_output(expected))
		    << server.output().size() << " of " << expected << " bytes";
	}
	EXPECT_EQ(describe(server.stop(SIGTERM)), killed_by(SIGTERM));
	EXPECT_EQ(server.errors(), "");
	ASSERT_EQ(server.output().size(), expected);
	EXPECT_TRUE(each_sender_in_order(server.output(), per_sender));
}

// Random sizes around the 1024 cut, random bytes.
TEST(Runs, RandomOutputIsEachPayloadCutTo1024)
{
	const auto seed = std::random_device{}();
	SCOPED_TRACE("seed " + std::to_string(seed));
	std::mt19937 random(seed);
	std::uniform_int_distribution<std::size_t> size(0, 2000);
	std::uniform_int_distribution<int> byte(0, 255);

	Server server;
	ASSERT_TRUE(server.wait_for_start_up()) << server.output();
	Sender sender;
	std::vector<std::string> datagrams(3000);
	std::string expected = start_up;
	std::size_t cut = 0;
	for (auto &datagram : datagrams) {
		datagram.resize(size(random));
		for (auto &c : datagram)
			c = static_cast<char>(byte(random));
		expected += datagram.substr(0, facts::datagram_max);
		cut += datagram.size() > facts::datagram_max ? 1 : 0;
	}
	ASSERT_TRUE(send_paced(server, {&sender}, datagrams, 40));
	EXPECT_EQ(describe(server.stop(SIGTERM)), killed_by(SIGTERM));
	EXPECT_EQ(server.output(), expected);
	EXPECT_TRUE(told_in_full(server.errors(), facts::cuts_notice, cut));
}

} // namespace
