// What the server writes before the first payload, whatever it is started with.
#include "harness.hpp"

#include <gtest/gtest.h>

#include <csignal>

using namespace harness;

namespace
{

struct StartCase {
	const char *name;
	std::vector<std::string> args;
};

class WithArguments : public testing::TestWithParam<StartCase>
{
};

// Arguments are ignored: every command line starts the same server.
TEST_P(WithArguments, WritesBannerAndStatusTextThenPayloadsOnTheSameLine)
{
	Server server({.args = GetParam().args});
	ASSERT_TRUE(server.wait_for_start_up()) << server.output();
	EXPECT_EQ(server.output(), start_up);

	Sender sender;
	ASSERT_TRUE(sender.send("abc"));
	ASSERT_TRUE(server.wait_for_output(start_up.size() + 3)) << server.output();
	EXPECT_TRUE(server.running());
	EXPECT_TRUE(stops_cleanly(server, SIGTERM, start_up + "abc"));
}

INSTANTIATE_TEST_SUITE_P(Startup, WithArguments,
                         testing::Values(StartCase{"none", {}}, StartCase{"help", {"-h"}},
                                         StartCase{"port", {"--port", "9"}},
                                         StartCase{"many", {"50002", "", "x y", "-"}}),
                         by_name);

} // namespace
