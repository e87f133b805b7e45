// Failing system calls: each is reported, and ends the server with status 1.
#include "harness.hpp"
#include "support/port_socket.hpp"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <utility>

using namespace harness;

namespace
{

struct CallFailure {
	const char *name;
	std::vector<std::string> settings;
	const char *sent; // sent once the server is ready, or nullptr
	std::string expected_output;
	std::string expected_errors;
};

// A call that fails before the port is bound: the banner, then the report.
CallFailure at_start(const char *name, const char *call, int code, std::string report)
{
	return {name,
	        {std::string("FAIL_CALL=") + call, error_setting(code)},
	        nullptr,
	        std::string(facts::banner),
	        std::move(report)};
}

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
		ASSERT_TRUE(server.wait_for_start_up()) << server.output() << server.errors();
		Sender sender;
		ASSERT_TRUE(sender.send(param.sent));
	}
	EXPECT_EQ(describe(server.wait_exit()), exited(1));
	EXPECT_EQ(server.output(), param.expected_output);
	EXPECT_EQ(server.errors(), param.expected_errors);
}

INSTANTIATE_TEST_SUITE_P(
    Failures, FailedCall,
    testing::Values(
        at_start("socket_denied", "socket", EACCES,
                 reported(facts::failure::making_socket, EACCES)),
        at_start("socket_no_descriptors", "socket", EMFILE,
                 reported(facts::failure::making_socket, EMFILE)),
        at_start("bind_no_address", "bind", EADDRNOTAVAIL,
                 reported(facts::failure::binding, EADDRNOTAVAIL)),
        // The backlog and its writing thread are set up before the status text.
        at_start("backlog_memory", "mmap", ENOMEM, reported(facts::failure::taking_memory, ENOMEM)),
        at_start("writer_wake_up", "eventfd", EMFILE,
                 reported(facts::failure::starting_thread, EMFILE)),
        at_start("writer_thread", "pthread_create", EAGAIN,
                 reported(facts::failure::starting_thread, EAGAIN)),
        // The first receive goes through and takes the datagram; the next fails.
        CallFailure{"receive_after_data",
                    {"FAIL_CALL=recvmmsg", "FAIL_AFTER=1", error_setting(ENOMEM)},
                    "kept\n",
                    start_up + "kept\n",
                    reported(facts::failure::receiving, ENOMEM)},
        // The same with the payload in the backlog, as where a pipe cannot be
        // written without waiting (Linux 6.1): it is written before the end.
        CallFailure{"receive_after_data_through_the_writer",
                    {"NO_NOWAIT=1", "FAIL_CALL=recvmmsg", "FAIL_AFTER=1", error_setting(ENOMEM)},
                    "kept\n",
                    start_up + "kept\n",
                    reported(facts::failure::receiving, ENOMEM)},
        // The banner and the status text are written; the first payload is
        // not, whether the receiving thread writes it or the writing thread.
        // Output that cannot be written is reported, never dropped in silence.
        CallFailure{"write_of_payload",
                    {"FAIL_CALL=pwritev2", error_setting(EIO)},
                    "lost",
                    start_up,
                    reported(facts::failure::writing, EIO)},
        CallFailure{"write_of_payload_from_the_backlog",
                    {"NO_NOWAIT=1", "FAIL_CALL=writev", "FAIL_AFTER=2", error_setting(EIO)},
                    "lost",
                    start_up,
                    reported(facts::failure::writing, EIO)}),
    by_name);

// No address reuse is asked for, so a port in use is a failure at bind,
// after the banner and before the status text.
TEST(Failures, PortAlreadyTakenEndsAfterTheBanner)
{
	const int taken = support::bind_udp_port();
	ASSERT_GE(taken, 0) << std::strerror(errno);

	Server server;
	EXPECT_EQ(describe(server.wait_exit()), exited(1));
	EXPECT_EQ(server.output(), facts::banner);
	EXPECT_EQ(server.errors(), reported(facts::failure::binding, EADDRINUSE));
	close(taken);
}

} // namespace
