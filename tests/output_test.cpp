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
	std::string_view expected_errors;
	std::string expected_status;
};

class WriteFailure : public testing::TestWithParam<WriteCase>
{
};

TEST_P(WriteFailure, IsReportedOrEndsTheServer)
{
	const auto &param = GetParam();
	Server server({.output = param.output, .ignore_sigpipe = param.ignore_sigpipe});
	if (param.reader_leaves) {
		ASSERT_TRUE(server.wait_ready()) << server.output();
		server.close_output();
		Sender sender;
		sender.send("lost");
	}
	EXPECT_EQ(describe(server.wait_exit()), param.expected_status);
	EXPECT_EQ(server.output(), param.expected_output);
	EXPECT_EQ(server.errors(), param.expected_errors);
}

// With descriptor 1 closed, the first write fails before a socket can take
// that number and have the payloads written into it.
INSTANTIATE_TEST_SUITE_P(
    Cases, WriteFailure,
    testing::Values(WriteCase{"full_device", Output::dev_full, false, false, "",
                              "Errorea datuak idaztean: No space left on device\n", exited(1)},
                    WriteCase{"closed_at_start", Output::closed, false, false, "",
                              "Errorea datuak idaztean: Bad file descriptor\n", exited(1)},
                    WriteCase{"reader_gone", Output::pipe, false, true, start_up, "",
                              killed_by(SIGPIPE)},
                    WriteCase{"reader_gone_sigpipe_ignored", Output::pipe, true, true, start_up,
                              "Errorea datuak idaztean: Broken pipe\n", exited(1)}),
    [](const auto &info) { return std::string(info.param.name); });

// A parent may hand over a non-blocking pipe; when it is full the server
// waits for the reader instead of failing or dropping output.
TEST(Output, WaitsForASlowReaderOnANonBlockingPipe)
{
	constexpr int capacity = 4096;
	Server server({.output = Output::nonblocking_pipe, .pipe_size = capacity});
	ASSERT_TRUE(server.wait_ready()) << server.output();

	Sender sender;
	std::string expected = start_up;
	for (int i = 0; i < 24; ++i) {
		std::string datagram(1000, static_cast<char>('A' + i));
		sender.send(datagram);
		expected += datagram;
	}
	// The pipe holds at most four datagrams and the server has 24 to write:
	// once the first has landed, the server's writes soon find no room.
	const auto end = std::chrono::steady_clock::now() + deadline;
	while (server.unread() == 0 && std::chrono::steady_clock::now() < end)
		std::this_thread::sleep_for(std::chrono::milliseconds(5));
	ASSERT_GT(server.unread(), 0U);
	std::this_thread::sleep_for(std::chrono::milliseconds(100));

	while (server.output().size() < expected.size()) {
		ASSERT_TRUE(server.wait_for_output(server.output().size() + 1))
		    << server.output().size() << " of " << expected.size() << " bytes";
		std::this_thread::sleep_for(std::chrono::milliseconds(10));
	}
	EXPECT_TRUE(server.running());
	EXPECT_EQ(describe(server.stop(SIGTERM)), killed_by(SIGTERM));
	EXPECT_EQ(server.output(), expected);
	EXPECT_EQ(server.errors(), "");
}

} // namespace
