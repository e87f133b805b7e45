// Standard output that fails, is missing, goes away or is slow.
#include "harness.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <thread>

using namespace harness;

namespace
{

struct WriteCase {
	const char *name;
	Output output;
	bool ignore_sigpipe;
	bool reader_leaves; // the test stops reading once the server is ready
	std::string_view expected_output;
	std::string expected_errors;
	std::string expected_status;
};

class WriteFailure : public testing::TestWithParam<WriteCase>
{
};

// Output that cannot be written is reported and ends the server, never
// dropped in silence; a reader that leaves ends it by SIGPIPE, as for any
// filter, and at once: the server does not wait for a datagram to write, so
// `echo_zer_udp | head -c 100` ends with head.
TEST_P(WriteFailure, IsReportedOrEndsTheServer)
{
	const auto &param = GetParam();
	Server server({.output = param.output, .ignore_sigpipe = param.ignore_sigpipe});
	if (param.reader_leaves) {
		ASSERT_TRUE(server.wait_for_start_up()) << server.output();
		server.close_output();
	}
	EXPECT_EQ(describe(server.wait_exit()), param.expected_status);
	EXPECT_EQ(server.output(), param.expected_output);
	EXPECT_EQ(server.errors(), param.expected_errors);
}

// With descriptor 1 closed, the first write fails before a socket can take
// that number and have the payloads written into it.
INSTANTIATE_TEST_SUITE_P(
    StandardOutput, WriteFailure,
    testing::Values(WriteCase{"full_device", Output::dev_full, false, false, "",
                              reported(facts::failure::writing, ENOSPC), exited(1)},
                    WriteCase{"closed_at_start", Output::closed, false, false, "",
                              reported(facts::failure::writing, EBADF), exited(1)},
                    WriteCase{"reader_gone", Output::pipe, false, true, start_up, "",
                              killed_by(SIGPIPE)},
                    WriteCase{"reader_gone_sigpipe_ignored", Output::pipe, true, true, start_up,
                              reported(facts::failure::writing, EPIPE), exited(1)}),
    by_name);

// A parent may hand over a non-blocking pipe; when it is full the server
// waits for the reader instead of failing or dropping output.
TEST(StandardOutput, WaitsForASlowReaderOnANonBlockingPipe)
{
	constexpr int capacity = 4096;
	Server server({.output = Output::nonblocking_pipe, .pipe_size = capacity});
	ASSERT_TRUE(server.wait_for_start_up()) << server.output();

	Sender sender;
	std::string expected = start_up;
	for (int i = 0; i < 24; ++i) {
		const std::string datagram(1000, static_cast<char>('A' + i));
		ASSERT_TRUE(sender.send(datagram));
		expected += datagram;
	}
	// The pipe takes at most four of the 24 datagrams, which the server has
	// at once; reading a pipeful every 10 ms, the reader leaves the server a
	// full pipe again and again.
	while (server.output().size() < expected.size()) {
		ASSERT_TRUE(server.wait_for_output(server.output().size() + 1))
		    << server.output().size() << " of " << expected.size() << " bytes";
		std::this_thread::sleep_for(std::chrono::milliseconds(10));
	}
	EXPECT_TRUE(server.running());
	EXPECT_TRUE(stops_cleanly(server, SIGTERM, expected));
}

} // namespace
