// What the server writes for what it receives, and when.
#include "harness.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <numeric>

using namespace harness;
using namespace std::string_literals;

namespace
{

// Bytes that differ from one position to the next, so a cut in the wrong
// place shows.
std::string pattern(std::size_t size)
{
	std::string bytes(size, '\0');
	for (std::size_t i = 0; i < size; ++i)
		bytes[i] = static_cast<char>('a' + (i * 7 + i / 26) % 26);
	return bytes;
}

struct PayloadCase {
	const char *name;
	std::vector<std::string> datagrams;
	std::string expected;
	std::size_t cut = 0; // datagrams cut, which the notice counts
};

class Written : public testing::TestWithParam<PayloadCase>
{
};

TEST_P(Written, ByteForByteWithNothingBetween)
{
	const auto &param = GetParam();
	Server server;
	ASSERT_TRUE(server.wait_for_start_up()) << server.output();

	Sender sender;
	for (const auto &datagram : param.datagrams)
		ASSERT_TRUE(sender.send(datagram));
	ASSERT_TRUE(server.wait_for_output(start_up.size() + param.expected.size()))
	    << server.output().size() - start_up.size() << " of " << param.expected.size()
	    << " bytes";
	if (param.cut == 0) {
		EXPECT_TRUE(stops_cleanly(server, SIGTERM, start_up + param.expected));
		return;
	}
	EXPECT_EQ(describe(server.stop(SIGTERM)), killed_by(SIGTERM));
	EXPECT_EQ(server.output(), start_up + param.expected);
	// The first cut is told at once; more within the second, in the next notice.
	EXPECT_TRUE(told_in_full(server.errors(), facts::cuts_notice, param.cut));
}

constexpr std::size_t cut = facts::datagram_max;

INSTANTIATE_TEST_SUITE_P(
    Payloads, Written,
    testing::Values(
        PayloadCase{"run_on", {"abc", "def"}, "abcdef"},
        PayloadCase{"lines", {"abc\n", "def\n"}, "abc\ndef\n"},
        PayloadCase{"empty_datagrams_write_nothing", {"", "x", "", "", "y", ""}, "xy"},
        PayloadCase{"exactly_1024_bytes", {pattern(cut)}, pattern(cut)},
        // The kernel drops what is past 1024 bytes; the next datagram follows
        // at once, and the notice counts the datagrams cut.
        PayloadCase{"1025_bytes_cut", {pattern(cut + 1), "|"}, pattern(cut) + "|", 1},
        PayloadCase{"largest_datagram_cut", {pattern(65507), "|"}, pattern(cut) + "|", 1},
        PayloadCase{"some_cut_some_whole",
                    {pattern(cut), pattern(cut + 1), pattern(1500), "|", pattern(65507)},
                    pattern(cut) + pattern(cut) + pattern(cut) + "|" + pattern(cut),
                    3},
        // A payload is bytes, not a C string: a NUL is written like any other byte
        // and ends nothing.
        PayloadCase{"nul_bytes", {"a\0b\0"s, "\0"s, "c"}, "a\0b\0\0c"s},
        PayloadCase{"every_byte_value", {all_bytes(), all_bytes(4)}, all_bytes(5)},
        PayloadCase{"terminal_controls_unchanged",
                    {"\x1b[2J\x1b]0;title\a", "\r\n\b\x7f", "\xff\xfe\xc3"},
                    "\x1b[2J\x1b]0;title\a\r\n\b\x7f\xff\xfe\xc3"}),
    by_name);

// A pipe or a file gets each payload at once, not when a buffer fills.
TEST(Payloads, ReachAPipeWithoutALineBreakWhileRunning)
{
	Server server;
	ASSERT_TRUE(server.wait_for_start_up()) << server.output();
	Sender sender;
	ASSERT_TRUE(sender.send("abc"));
	ASSERT_TRUE(server.wait_for_output(start_up.size() + 3)) << server.output();
	EXPECT_EQ(server.output(), start_up + "abc");
	EXPECT_TRUE(server.running());
	ASSERT_TRUE(sender.send("def"));
	ASSERT_TRUE(server.wait_for_output(start_up.size() + 6)) << server.output();
	EXPECT_EQ(server.output(), start_up + "abcdef");
}

// The socket is bound to every address and never connected, so each sender
// is heard, and none is answered.
TEST(Payloads, FromEverySenderInItsOwnOrderAndNoneIsAnswered)
{
	Server server;
	ASSERT_TRUE(server.wait_for_start_up()) << server.output();
	Sender a("127.0.0.1");
	Sender b("127.0.0.1");
	Sender c("127.1.2.3");
	Sender d("127.255.255.254");
	constexpr long per_sender = 250;
	std::vector<std::string> datagrams;
	datagrams.reserve(std::size_t{4} * per_sender);
	for (long seq = 0; seq < per_sender; ++seq) {
		for (int who = 0; who < 4; ++who)
			datagrams.push_back(numbered(who, seq));
	}
	ASSERT_TRUE(send_paced(server, {&a, &b, &c, &d}, datagrams));

	std::vector<std::vector<long>> seen;
	ASSERT_TRUE(read_numbered(std::string_view(server.output()).substr(start_up.size()), seen));
	std::vector<long> in_order(per_sender);
	std::iota(in_order.begin(), in_order.end(), 0);
	ASSERT_EQ(seen.size(), 4U);
	for (std::size_t who = 0; who < 4; ++who)
		EXPECT_EQ(seen[who], in_order) << "sender " << who;

	for (Sender *sender : {&a, &b, &c, &d})
		EXPECT_FALSE(sender->has_reply());
}

class Burst : public testing::TestWithParam<std::size_t>
{
};

// A burst that fills whole receives, queued while the server was held, and
// nothing after it: all of it shows at once, however it was taken.
TEST_P(Burst, ShowsAtOnceWithNothingAfterIt)
{
	Server server;
	ASSERT_TRUE(server.wait_for_start_up()) << server.output();
	ASSERT_TRUE(server.pause());
	Sender sender;
	std::string expected = start_up;
	for (long i = 0; i < static_cast<long>(GetParam()); ++i) {
		ASSERT_TRUE(sender.send(numbered(0, i)));
		expected += numbered(0, i);
	}
	ASSERT_TRUE(server.resume());
	ASSERT_TRUE(server.wait_for_output(expected.size()))
	    << server.output().size() << " of " << expected.size() << " bytes";
	EXPECT_TRUE(stops_cleanly(server, SIGTERM, expected));
}

INSTANTIATE_TEST_SUITE_P(Bursts, Burst,
                         testing::Values(facts::batch_size, facts::batch_size + 1,
                                         3 * facts::batch_size),
                         [](const auto &info) { return std::to_string(info.param); });

// The benchmark's sink receives in batches of the shared size; this keeps the
// server to the same, so the sink stays the limit of what the server does.
TEST(Payloads, AreReceivedInBatchesOfTheSharedSize)
{
	Server server({.env = failing({"TELL_RECEIVE_COUNT=1"})});
	ASSERT_TRUE(server.wait_for_start_up()) << server.output() << server.errors();
	Sender sender;
	ASSERT_TRUE(sender.send("x"));
	ASSERT_TRUE(server.wait_for_output(start_up.size() + 1)) << server.output();
	EXPECT_EQ(describe(server.stop(SIGTERM)), killed_by(SIGTERM));
	// A std::string first: after a literal + a string GCC 12 sees an overlap on
	// 32-bit ARM (-Wrestrict).
	EXPECT_EQ(server.errors(),
	          std::string("recvmmsg for ") + std::to_string(facts::batch_size) + "\n");
}

} // namespace
