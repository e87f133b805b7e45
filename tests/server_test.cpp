// What the server writes, and when, for what it receives.
#include "harness.hpp"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <csignal>
#include <map>
#include <numeric>
#include <sstream>

using namespace harness;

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

struct StartCase {
	const char *name;
	std::vector<std::string> args;
};

class Startup : public testing::TestWithParam<StartCase>
{
};

// Arguments are ignored: every command line starts the same server.
TEST_P(Startup, WritesBannerAndStatusTextThenPayloadsOnTheSameLine)
{
	Server server({.args = GetParam().args});
	ASSERT_TRUE(server.wait_ready()) << server.output();
	EXPECT_EQ(server.output(), start_up);

	Sender sender;
	sender.send("abc");
	ASSERT_TRUE(server.wait_for_output(start_up.size() + 3)) << server.output();
	EXPECT_TRUE(server.running());

	EXPECT_EQ(describe(server.stop(SIGTERM)), killed_by(SIGTERM));
	EXPECT_EQ(server.output(), start_up + "abc");
	EXPECT_EQ(server.errors(), "");
}

INSTANTIATE_TEST_SUITE_P(Arguments, Startup,
                         testing::Values(StartCase{"none", {}}, StartCase{"help", {"-h"}},
                                         StartCase{"port", {"--port", "9"}},
                                         StartCase{"many", {"50002", "", "x y", "-"}}),
                         [](const auto &info) { return std::string(info.param.name); });

struct PayloadCase {
	const char *name;
	std::vector<std::string> datagrams;
	std::string expected;
};

class Payloads : public testing::TestWithParam<PayloadCase>
{
};

TEST_P(Payloads, AreWrittenByteForByteWithNothingBetween)
{
	const auto &param = GetParam();
	Server server;
	ASSERT_TRUE(server.wait_ready()) << server.output();

	Sender sender;
	for (const auto &datagram : param.datagrams)
		sender.send(datagram);
	ASSERT_TRUE(server.wait_for_output(start_up.size() + param.expected.size()))
	    << server.output().size() - start_up.size() << " of " << param.expected.size()
	    << " bytes";

	EXPECT_EQ(describe(server.stop(SIGTERM)), killed_by(SIGTERM));
	EXPECT_EQ(server.output().substr(0, start_up.size()), start_up);
	EXPECT_EQ(server.output().substr(start_up.size()), param.expected);
	EXPECT_EQ(server.errors(), "");
}

using namespace std::string_literals;

INSTANTIATE_TEST_SUITE_P(
    Cases, Payloads,
    testing::Values(PayloadCase{"run_on", {"abc", "def"}, "abcdef"},
                    PayloadCase{"lines", {"abc\n", "def\n"}, "abc\ndef\n"},
                    PayloadCase{"empty_datagrams_write_nothing", {"", "x", "", "", "y", ""}, "xy"},
                    PayloadCase{"exactly_1024_bytes",
                                {pattern(facts::datagram_max)},
                                pattern(facts::datagram_max)},
                    // The kernel drops what is past 1024 bytes; the next datagram follows at once.
                    PayloadCase{"1025_bytes_cut",
                                {pattern(facts::datagram_max + 1), "|"},
                                pattern(facts::datagram_max) + "|"},
                    PayloadCase{"largest_datagram_cut",
                                {pattern(65507), "|"},
                                pattern(facts::datagram_max) + "|"},
                    PayloadCase{"nul_bytes", {"a\0b\0"s, "\0"s, "c"}, "a\0b\0\0c"s},
                    PayloadCase{"every_byte_value", {all_bytes(), all_bytes(4)}, all_bytes(5)},
                    PayloadCase{"terminal_controls_unchanged",
                                {"\x1b[2J\x1b]0;title\a", "\r\n\b\x7f", "\xff\xfe\xc3"},
                                "\x1b[2J\x1b]0;title\a\r\n\b\x7f\xff\xfe\xc3"}),
    [](const auto &info) { return std::string(info.param.name); });

// A pipe or a file gets each payload at once, not when a buffer fills.
TEST(Output, ReachesAPipeWithoutALineBreakWhileRunning)
{
	Server server;
	ASSERT_TRUE(server.wait_ready()) << server.output();
	Sender sender;
	sender.send("abc");
	ASSERT_TRUE(server.wait_for_output(start_up.size() + 3)) << server.output();
	EXPECT_EQ(server.output(), start_up + "abc");
	EXPECT_TRUE(server.running());
	sender.send("def");
	ASSERT_TRUE(server.wait_for_output(start_up.size() + 6)) << server.output();
	EXPECT_EQ(server.output(), start_up + "abcdef");
}

class StoppedBy : public testing::TestWithParam<int>
{
};

// The usual way to stop the server is a signal: nothing already received
// may still be held back when it comes.
TEST_P(StoppedBy, LosesNothingOnceIdle)
{
	Server server;
	ASSERT_TRUE(server.wait_ready()) << server.output();
	Sender sender;
	std::vector<std::string> datagrams;
	datagrams.reserve(3000);
	std::string expected;
	for (int i = 0; i < 3000; ++i) {
		datagrams.push_back(std::to_string(i) + (i % 7 == 0 ? "\n" : " "));
		expected += datagrams.back();
	}
	send_paced(server, {&sender}, datagrams);

	EXPECT_EQ(describe(server.stop(GetParam())), killed_by(GetParam()));
	EXPECT_EQ(server.output(), start_up + expected);
	EXPECT_EQ(server.errors(), "");
}

INSTANTIATE_TEST_SUITE_P(Signals, StoppedBy, testing::Values(SIGTERM, SIGINT),
                         [](const auto &info) { return std::string(sigabbrev_np(info.param)); });

// The socket is bound to every address and never connected, so each sender
// is heard, and none is answered.
TEST(Senders, EverySenderIsHeardInItsOwnOrderAndNoneIsAnswered)
{
	Server server;
	ASSERT_TRUE(server.wait_ready()) << server.output();
	Sender a("127.0.0.1");
	Sender b("127.0.0.1");
	Sender c("127.1.2.3");
	Sender d("127.255.255.254");
	constexpr int per_sender = 250;
	std::vector<std::string> datagrams;
	datagrams.reserve(std::size_t{4} * per_sender);
	for (int seq = 0; seq < per_sender; ++seq) {
		for (int who = 0; who < 4; ++who)
			datagrams.push_back(std::to_string(who) + ":" + std::to_string(seq) + "\n");
	}
	send_paced(server, {&a, &b, &c, &d}, datagrams);

	std::map<int, std::vector<int>> seen;
	std::istringstream lines(server.output().substr(start_up.size()));
	for (std::string line; std::getline(lines, line);) {
		const auto colon = line.find(':');
		ASSERT_NE(colon, std::string::npos) << line;
		seen[std::stoi(line.substr(0, colon))].push_back(std::stoi(line.substr(colon + 1)));
	}
	std::vector<int> in_order(per_sender);
	std::iota(in_order.begin(), in_order.end(), 0);
	for (int who = 0; who < 4; ++who)
		EXPECT_EQ(seen[who], in_order) << "sender " << who;

	for (Sender *sender : {&a, &b, &c, &d})
		EXPECT_FALSE(sender->has_reply());
}

// No address reuse is asked for, so a port in use is a failure at bind,
// after the banner and before the status text.
TEST(Failures, PortAlreadyTakenEndsAfterTheBanner)
{
	const int taken = socket(AF_INET, SOCK_DGRAM, 0);
	ASSERT_GE(taken, 0);
	sockaddr_in local{};
	local.sin_family = AF_INET;
	local.sin_port = htons(facts::port);
	ASSERT_EQ(bind(taken, reinterpret_cast<const sockaddr *>(&local), sizeof local), 0);

	Server server;
	EXPECT_EQ(describe(server.wait_exit()), exited(1));
	EXPECT_EQ(server.output(), facts::banner);
	EXPECT_EQ(server.errors(),
	          "Errorea socketari helbide bat esleitzean: Address already in use\n");
	close(taken);
}

} // namespace
