// Calls that are interrupted, would block or write short: the server goes on.
#include "harness.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>

using namespace harness;

namespace
{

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
	ASSERT_TRUE(server.wait_for_start_up()) << server.output() << server.errors();
	Sender sender;
	std::vector<std::string> datagrams;
	datagrams.reserve(60);
	std::string expected = start_up;
	for (std::size_t i = 0; i < 60; ++i) {
		datagrams.push_back(std::string(i * 17 % 1100, static_cast<char>('a' + i % 26)) +
		                    std::to_string(i) + "\n");
		expected += datagrams.back().substr(0, facts::datagram_max);
	}
	ASSERT_TRUE(send_paced(server, {&sender}, datagrams, 20));

	EXPECT_TRUE(server.running());
	EXPECT_TRUE(stops_cleanly(server, SIGTERM, expected));
}

INSTANTIATE_TEST_SUITE_P(
    Hiccups, CarriesOnAfter,
    testing::Values(
        Hiccup{"interrupted_receives",
               {"FAIL_CALL=recvmmsg", "FAIL_TIMES=3", error_setting(EINTR)}},
        Hiccup{"interrupted_writes", {"FAIL_CALL=pwritev2", "FAIL_TIMES=3", error_setting(EINTR)}},
        // A full output that is not: what it did not take goes to the backlog.
        Hiccup{"spurious_would_block",
               {"FAIL_CALL=pwritev2", "FAIL_TIMES=3", error_setting(EAGAIN)}},
        Hiccup{"short_writes_of_7_bytes", {"SHORT_WRITES=7"}},
        Hiccup{"short_writes_of_1_byte", {"SHORT_WRITES=1"}},
        // The same for the writing thread, on an output without RWF_NOWAIT.
        Hiccup{"interrupted_writes_from_the_backlog",
               {"NO_NOWAIT=1", "FAIL_CALL=writev", "FAIL_AFTER=2", "FAIL_TIMES=3",
                error_setting(EINTR)}},
        Hiccup{"spurious_would_block_from_the_backlog",
               {"NO_NOWAIT=1", "FAIL_CALL=writev", "FAIL_AFTER=2", "FAIL_TIMES=3",
                error_setting(EAGAIN)}},
        Hiccup{"short_writes_of_7_bytes_from_the_backlog", {"NO_NOWAIT=1", "SHORT_WRITES=7"}},
        Hiccup{"short_writes_of_1_byte_from_the_backlog", {"NO_NOWAIT=1", "SHORT_WRITES=1"}}),
    by_name);

} // namespace
