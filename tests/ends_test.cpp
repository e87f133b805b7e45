// Every way the server ends, in one table: what brings it about, the end's
// status, and what standard error says. Each way's cases in depth are with
// the behaviour they end (failures_test, stop_test, standard_output_test).
#include "harness.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <functional>

using namespace harness;
using namespace std::chrono_literals;

namespace
{

struct Ending {
	const char *name;
	Options options;
	// What the test does once the server has started; it ends the server.
	std::function<void(Server &)> bring_about;
	std::string status;
	std::string errors;
};

// A thousand datagrams held, as a paused reader leaves them.
void hold_some(Server &server)
{
	Sender sender;
	support::SocketState counts;
	ASSERT_TRUE(send_taken(sender, 0, 1000, counts));
	(void)server;
}

class Ends : public testing::TestWithParam<Ending>
{
};

TEST_P(Ends, AsItsWaySays)
{
	const Ending &ending = GetParam();
	if (ending.options.output == Output::terminal && !terminal_available())
		GTEST_SKIP() << no_terminal;
	Server server(ending.options);
	ASSERT_TRUE(server.wait_for_start_up()) << server.output() << server.errors();
	ending.bring_about(server);
	EXPECT_EQ(describe(server.wait_exit_unread()), ending.status);
	(void)server.wait_exit();
	EXPECT_EQ(server.errors(), ending.errors);
}

INSTANTIATE_TEST_SUITE_P(
    Way, Ends,
    testing::Values(
        // failed: a call fails, its report, status 1.
        Ending{"failed",
               {.env = failing({"FAIL_CALL=pwritev2", error_setting(EIO)})},
               [](Server &) {
	               Sender sender;
	               ASSERT_TRUE(sender.send("lost"));
               },
               exited(1),
               reported(facts::failure::writing, EIO)},
        // failed, a terminal hung up at a stop: by the stop signal instead.
        Ending{"failed_hung_up_at_a_stop",
               {.output = Output::terminal},
               [](Server &server) {
	               hold_some(server);
	               ASSERT_TRUE(server.signal(SIGTERM));
	               // The hang-up after the stop has come, not before.
	               ASSERT_EQ(server.wait_exit_unread(stop_reaches_the_server), -1)
	                   << "ended before all was written";
	               server.close_output();
               },
               killed_by(SIGTERM),
               ""},
        // stopped: what was received written out, then by the signal.
        Ending{"stopped",
               {},
               [](Server &server) { ASSERT_TRUE(server.signal(SIGINT)); },
               killed_by(SIGINT),
               ""},
        // stopped, a receive failed: the same end, with that receive's report.
        Ending{"stopped_by_a_failed_receive",
               {.env = failing({"FAIL_CALL=recvmmsg", "FAIL_AFTER=1", error_setting(ENOMEM)})},
               [](Server &) {
	               Sender sender;
	               ASSERT_TRUE(sender.send("kept\n"));
               },
               exited(1),
               reported(facts::failure::receiving, ENOMEM)},
        // reader_gone: by SIGPIPE, at once.
        Ending{"reader_gone",
               {},
               [](Server &server) { server.close_output(); },
               killed_by(SIGPIPE),
               ""},
        // reader_gone, SIGPIPE ignored: the failed write's report.
        Ending{"reader_gone_sigpipe_ignored",
               {.ignore_sigpipe = true},
               [](Server &server) { server.close_output(); },
               exited(1),
               reported(facts::failure::writing, EPIPE)},
        // A second stop signal: the kernel's default action, whatever waits.
        Ending{"second_stop_signal",
               {},
               [](Server &server) {
	               hold_some(server);
	               ASSERT_TRUE(server.signal(SIGTERM));
	               // Pending together, the lower-numbered signal would come first.
	               ASSERT_EQ(server.wait_exit_unread(stop_reaches_the_server), -1)
	                   << "ended before all was written";
	               ASSERT_TRUE(server.signal(SIGHUP));
               },
               killed_by(SIGHUP),
               ""}),
    by_name);

} // namespace
