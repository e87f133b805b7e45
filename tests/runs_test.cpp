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
constexpr std::size_t long_run_line = 11; // "W SSSSSSSS\n"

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

// Each line is "W SSSSSSSS\n": the sender, then its sequence number, and each
// sender's run from 0 to `per_sender`, in order.
testing::AssertionResult each_sender_in_order(const std::string &out, long per_sender)
{
	std::array<long, long_run_senders> next{};
	for (std::size_t at = start_up.size(); at < out.size(); at += long_run_line) {
		const int who = out[at] - '0';
		if (who < 0 || who >= long_run_senders || out[at + long_run_line - 1] != '\n')
			return testing::AssertionFailure() << "bad line at byte " << at << ": "
			                                   << out.substr(at, long_run_line);
		const long seq = std::strtol(out.c_str() + at + 2, nullptr, 10);
		long &expected = next[static_cast<std::size_t>(who)];
		if (seq != expected)
			return testing::AssertionFailure() << "sender " << who << ": " << seq
			                                   << " where " << expected << " was due";
		++expected;
	}
	for (int who = 0; who < long_run_senders; ++who) {
		if (next[static_cast<std::size_t>(who)] != per_sender)
			return testing::AssertionFailure()
			       << "sender " << who << ": " << next[static_cast<std::size_t>(who)]
			       << " of " << per_sender;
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
	std::array<char, 32> line{};
	for (long seq = 0; seq < per_sender; seq += window) {
		for (long k = seq; k < std::min(seq + window, per_sender); ++k) {
			for (int who = 0; who < long_run_senders; ++who) {
				const int length =
				    std::snprintf(line.data(), line.size(), "%d %08ld\n", who, k);
				ASSERT_TRUE(from[static_cast<std::size_t>(who)].send(
				    {line.data(), static_cast<std::size_t>(length)}));
				expected += static_cast<std::size_t>(length);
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
