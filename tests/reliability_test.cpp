// Failing system calls, signals, and long and random runs.
#include "harness.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <random>
#include <thread>

using namespace harness;

namespace
{

// Environment that preloads the call-failing library into the server.
std::vector<std::string> failing(const std::vector<std::string> &settings)
{
	std::vector<std::string> env{"LD_PRELOAD=" FAIL_CALL_LIBRARY,
	                             // A sanitized server must accept the library ahead of it.
	                             "ASAN_OPTIONS=verify_asan_link_order=0"};
	env.insert(env.end(), settings.begin(), settings.end());
	return env;
}

std::string error_setting(int code)
{
	return "FAIL_ERRNO=" + std::to_string(code);
}

struct CallFailure {
	const char *name;
	std::vector<std::string> settings;
	const char *sent; // sent once the server is ready, or nullptr
	std::string expected_output;
	std::string expected_errors;
};

class FailedCall : public testing::TestWithParam<CallFailure>
{
};

// Each failure ends the run at once with its own report, and what was
// received before it stays on standard output.
TEST_P(FailedCall, IsReportedAndEndsWithStatus1)
{
	const auto &param = GetParam();
	Server server({.env = failing(param.settings)});
	if (param.sent != nullptr) {
		ASSERT_TRUE(server.wait_ready()) << server.output() << server.errors();
		Sender sender;
		sender.send(param.sent);
	}
	EXPECT_EQ(describe(server.wait_exit()), exited(1));
	EXPECT_EQ(server.output(), param.expected_output);
	EXPECT_EQ(server.errors(), param.expected_errors);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FailedCall,
    testing::Values(
        CallFailure{"socket_denied",
                    {"FAIL_CALL=socket", error_setting(EACCES)},
                    nullptr,
                    std::string(facts::banner),
                    "Errorea socketa sortzean: Permission denied\n"},
        CallFailure{"socket_no_descriptors",
                    {"FAIL_CALL=socket", error_setting(EMFILE)},
                    nullptr,
                    std::string(facts::banner),
                    "Errorea socketa sortzean: Too many open files\n"},
        CallFailure{"bind_no_address",
                    {"FAIL_CALL=bind", error_setting(EADDRNOTAVAIL)},
                    nullptr,
                    std::string(facts::banner),
                    "Errorea socketari helbide bat esleitzean: Cannot assign requested address\n"},
        // The first receive goes through and takes the datagram; the next fails.
        CallFailure{"receive_after_data",
                    {"FAIL_CALL=recvmmsg", "FAIL_AFTER=1", error_setting(ENOMEM)},
                    "kept\n",
                    start_up + "kept\n",
                    "Errorea datuak jasotzean: Cannot allocate memory\n"},
        // The banner and the status text are written; the first payload is not.
        CallFailure{"write_of_payload",
                    {"FAIL_CALL=writev", "FAIL_AFTER=2", error_setting(EIO)},
                    "lost",
                    start_up,
                    "Errorea datuak idaztean: Input/output error\n"}),
    [](const auto &info) { return std::string(info.param.name); });

struct Hiccup {
	const char *name;
	std::vector<std::string> settings;
};

class CarriesOnAfter : public testing::TestWithParam<Hiccup>
{
};

// Interrupted calls are retried and short writes continued: nothing is
// lost, doubled or reported.
TEST_P(CarriesOnAfter, AndWritesEverythingOnce)
{
	Server server({.env = failing(GetParam().settings)});
	ASSERT_TRUE(server.wait_ready()) << server.output() << server.errors();
	Sender sender;
	std::vector<std::string> datagrams;
	datagrams.reserve(60);
	std::string expected = start_up;
	for (std::size_t i = 0; i < 60; ++i) {
		datagrams.push_back(std::string(i * 17 % 1100, static_cast<char>('a' + i % 26)) +
		                    std::to_string(i) + "\n");
		expected += datagrams.back().substr(0, facts::datagram_max);
	}
	send_paced(server, {&sender}, datagrams, 20);

	EXPECT_TRUE(server.running());
	EXPECT_EQ(describe(server.stop(SIGTERM)), killed_by(SIGTERM));
	EXPECT_EQ(server.output(), expected);
	EXPECT_EQ(server.errors(), "");
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CarriesOnAfter,
    testing::Values(
        Hiccup{"interrupted_receives",
               {"FAIL_CALL=recvmmsg", "FAIL_TIMES=3", error_setting(EINTR)}},
        Hiccup{"interrupted_writes", {"FAIL_CALL=writev", "FAIL_TIMES=3", error_setting(EINTR)}},
        // A full output that is not: the server waits for room, then writes.
        Hiccup{"spurious_would_block",
               {"FAIL_CALL=writev", "FAIL_AFTER=2", "FAIL_TIMES=3", error_setting(EAGAIN)}},
        Hiccup{"short_writes_of_7_bytes", {"SHORT_WRITES=7"}},
        Hiccup{"short_writes_of_1_byte", {"SHORT_WRITES=1"}}),
    [](const auto &info) { return std::string(info.param.name); });

// Stopped in the middle of a stream, the server takes up where it was.
TEST(Signals, StopAndContinueInTheMiddleOfAStream)
{
	Server server;
	ASSERT_TRUE(server.wait_ready()) << server.output();
	Sender sender;
	std::string expected = start_up;
	auto send_lines = [&](int from, int to) {
		for (int i = from; i < to; ++i) {
			const std::string line = std::to_string(i) + "\n";
			sender.send(line);
			expected += line;
		}
	};
	send_lines(0, 100);
	ASSERT_TRUE(server.wait_for_output(expected.size()));

	ASSERT_EQ(kill(server.pid(), SIGSTOP), 0);
	const std::size_t before = server.output().size();
	send_lines(100, 200); // waits in the socket's queue meanwhile
	std::this_thread::sleep_for(std::chrono::milliseconds(100));
	EXPECT_FALSE(server.wait_for_output(before + 1, std::chrono::milliseconds(100)));
	ASSERT_EQ(kill(server.pid(), SIGCONT), 0);

	send_lines(200, 300);
	ASSERT_TRUE(server.wait_for_output(expected.size())) << server.output().size();
	EXPECT_TRUE(server.running());
	EXPECT_EQ(describe(server.stop(SIGTERM)), killed_by(SIGTERM));
	EXPECT_EQ(server.output(), expected);
	EXPECT_EQ(server.errors(), "");
}

// A million numbered datagrams from three senders, each sender pausing once
// a window is out until the output has caught up.
TEST(LongRun, EveryDatagramOnceWholeAndInEachSendersOrder)
{
	constexpr int senders = 3;
	const char *count_text = std::getenv("ECHO_ZER_UDP_TEST_LONG_RUN");
	const long per_sender =
	    (count_text != nullptr ? std::strtol(count_text, nullptr, 10) : 1000000) / senders;
	constexpr long window = 40; // per sender; well within the default queue

	Server server;
	ASSERT_TRUE(server.wait_ready()) << server.output();
	std::vector<Sender> from(senders);
	std::size_t expected = start_up.size();
	std::array<char, 32> line{};
	for (long seq = 0; seq < per_sender; seq += window) {
		for (long k = seq; k < std::min(seq + window, per_sender); ++k) {
			for (int who = 0; who < senders; ++who) {
				const int length =
				    std::snprintf(line.data(), line.size(), "%d %08ld\n", who, k);
				from[static_cast<std::size_t>(who)].send(
				    {line.data(), static_cast<std::size_t>(length)});
				expected += static_cast<std::size_t>(length);
			}
		}
		ASSERT_TRUE(server.wait_for_output(expected))
		    << server.output().size() << " of " << expected << " bytes";
	}
	EXPECT_EQ(describe(server.stop(SIGTERM)), killed_by(SIGTERM));
	ASSERT_EQ(server.output().size(), expected);

	// Each line is "W SSSSSSSS\n": the sender, then its sequence number.
	std::array<long, senders> next{};
	const std::string &out = server.output();
	for (std::size_t at = start_up.size(); at < out.size(); at += 11) {
		const int who = out[at] - '0';
		ASSERT_TRUE(who >= 0 && who < senders && out[at + 10] == '\n')
		    << "bad line at byte " << at << ": " << out.substr(at, 11);
		const long seq = std::strtol(out.c_str() + at + 2, nullptr, 10);
		ASSERT_EQ(seq, next[static_cast<std::size_t>(who)]++) << "sender " << who;
	}
	for (int who = 0; who < senders; ++who)
		EXPECT_EQ(next[static_cast<std::size_t>(who)], per_sender) << "sender " << who;
}

// Random sizes around the 1024 cut, random bytes.
TEST(RandomRun, OutputIsEachPayloadCutTo1024)
{
	const auto seed = std::random_device{}();
	SCOPED_TRACE("seed " + std::to_string(seed));
	std::mt19937 random(seed);
	std::uniform_int_distribution<std::size_t> size(0, 2000);
	std::uniform_int_distribution<int> byte(0, 255);

	Server server;
	ASSERT_TRUE(server.wait_ready()) << server.output();
	Sender sender;
	std::vector<std::string> datagrams(3000);
	std::string expected = start_up;
	for (auto &datagram : datagrams) {
		datagram.resize(size(random));
		for (auto &c : datagram)
			c = static_cast<char>(byte(random));
		expected += datagram.substr(0, facts::datagram_max);
	}
	send_paced(server, {&sender}, datagrams, 40);
	EXPECT_EQ(describe(server.stop(SIGTERM)), killed_by(SIGTERM));
	EXPECT_TRUE(server.output() == expected)
	    << "output differs; sizes " << server.output().size() << " and " << expected.size();
	EXPECT_EQ(server.errors(), "");
}

} // namespace
