// A reader that pauses: the server goes on receiving into its backlog, and
// once even that is full, tells how many datagrams the kernel dropped.
#include "harness.hpp"
#include "support/kernel_view.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <sstream>
#include <thread>

using namespace harness;

namespace
{

constexpr std::size_t datagram_size = numbered_datagram_size;

struct Reader {
	const char *name;
	Output output;
	std::vector<std::string> settings; // for the call-failing library
};

class ReaderPause : public testing::TestWithParam<Reader>
{
};

// Several MiB arrive while nobody reads: all of it waits in the backlog and
// comes out, in order, once the reader goes on. Then its memory is given back.
TEST_P(ReaderPause, LosesNothingThatFitsTheBacklog)
{
	constexpr std::size_t count = 6000; // 6 MB; the pipe holds 64 KiB of it
	const auto &param = GetParam();
	if (param.output == Output::terminal && !terminal_available())
		GTEST_SKIP() << no_terminal;
	Server server({.output = param.output,
	               .env = param.settings.empty() ? param.settings : failing(param.settings)});
	ASSERT_TRUE(server.wait_for_start_up()) << server.output() << server.errors();
	const std::size_t idle = server.resident_kib();
	Sender sender;
	support::SocketState counts;
	ASSERT_TRUE(send_taken(sender, 0, count, counts));
	EXPECT_EQ(counts.drops, 0U);
	EXPECT_TRUE(server.running());

	const std::string expected = start_up + numbered_run(0, count);
	ASSERT_TRUE(server.wait_for_output(expected.size()))
	    << server.output().size() << " of " << expected.size() << " bytes";
	// The writing thread gives the memory back just after its last write.
	// What stays is the kept front of the backlog and the pages the busy
	// run touched, well under 1 MiB more than at rest on a loaded machine;
	// 6 MB not given back, or a single huge page, are far more.
	std::size_t resident = 0;
	EXPECT_TRUE(eventually([&] {
		resident = server.resident_kib();
		return resident < idle + 1024;
	})) << resident
	    << " KiB resident once the backlog is written, " << idle << " KiB at rest";
	EXPECT_TRUE(stops_cleanly(server, SIGTERM, expected));
}

// Straight from the receiving thread where standard output allows it (a
// pipe), else all through the writing thread: a terminal, and a pipe made to
// refuse writes that do not wait.
INSTANTIATE_TEST_SUITE_P(
    Readers, ReaderPause,
    testing::Values(Reader{"pipe", Output::pipe, {}},
                    Reader{"pipe_through_the_writer", Output::pipe, {"NO_NOWAIT=1"}},
                    Reader{"terminal", Output::terminal, {}}),
    by_name);

// More than the backlog arrives while nobody reads: the server stops
// receiving, the kernel drops, and the last notice counts exactly the
// datagrams missing from the output, each of the others whole and in order.
TEST(BeyondTheBacklog, TheNoticeCountsWhatIsMissing)
{
	Server server;
	ASSERT_TRUE(server.wait_for_start_up()) << server.output() << server.errors();
	Sender sender;

	// Fill the backlog, then send more than the socket's queue can hold.
	const std::size_t fits = facts::backlog_bytes / datagram_size;
	support::SocketState counts;
	ASSERT_TRUE(send_taken(sender, 0, fits, counts));
	ASSERT_EQ(counts.drops, 0U);
	std::size_t count = fits;
	const auto send_more = [&](std::size_t more) {
		for (const std::size_t end = count + more; count < end; ++count) {
			if (auto sent =
			        sender.send(numbered(0, static_cast<long>(count), datagram_size));
			    !sent)
				return sent;
		}
		return testing::AssertionSuccess();
	};
	// However deep the server got its socket's queue, until the kernel drops.
	for (std::size_t round = 0; support::socket_state().drops == 0; ++round) {
		ASSERT_LT(round, 10000U) << "no drops after " << count << " datagrams";
		ASSERT_TRUE(send_more(50));
	}
	ASSERT_TRUE(send_more(250));
	// Drops again within the second after the first notice: their count
	// waits for the next, which must still come once nothing more arrives.
	ASSERT_TRUE(server.wait_for_errors("\n")) << "no notice of the drops";
	ASSERT_TRUE(send_more(250));

	// All is sent, so the kernel has queued or dropped each datagram: read
	// what it kept, at once, then wait for the notice to catch up with the
	// count once nothing more arrives.
	counts = support::socket_state();
	const std::size_t expected = start_up.size() + (count - counts.drops) * datagram_size;
	ASSERT_TRUE(server.wait_for_output(expected))
	    << server.output().size() << " of " << expected;
	EXPECT_EQ(support::socket_state().drops, counts.drops);
	const std::string total = std::to_string(counts.drops);
	ASSERT_TRUE(server.wait_for_errors(std::string(facts::drops_notice) + total + "\n"))
	    << server.errors() << "(the kernel counts " << total << ")";
	EXPECT_EQ(describe(server.stop(SIGTERM)), killed_by(SIGTERM));

	ASSERT_TRUE(server.output().starts_with(start_up));
	std::vector<std::vector<long>> by_sender;
	ASSERT_TRUE(read_numbered(std::string_view(server.output()).substr(start_up.size()),
	                          by_sender, datagram_size));
	ASSERT_EQ(by_sender.size(), 1U);
	const std::vector<long> &numbers = by_sender[0];
	EXPECT_TRUE(std::adjacent_find(numbers.begin(), numbers.end(), std::greater_equal<>()) ==
	            numbers.end())
	    << "datagrams out of order, or twice";
	EXPECT_EQ(count - numbers.size(), counts.drops);

	// Each notice a larger count; the last one the total.
	std::istringstream notices(server.errors());
	std::size_t previous = 0;
	std::size_t lines = 0;
	for (std::string line; std::getline(notices, line); ++lines) {
		ASSERT_TRUE(line.starts_with(facts::drops_notice)) << line;
		const std::size_t told = std::stoul(line.substr(facts::drops_notice.size()));
		EXPECT_GT(told, previous) << line;
		previous = told;
	}
	EXPECT_GE(lines, 2U);
	EXPECT_EQ(previous, counts.drops);
}

// Standard output that standard error shares: at least one drop notice,
// each at the start of a line; taken out, what is left is the start-up text
// and the payloads, whole and in order, which with the `drops` make `count`.
testing::AssertionResult notices_between_lines(std::string out, std::uint64_t drops,
                                               std::size_t count)
{
	std::size_t notices = 0;
	for (std::size_t at = 0; (at = out.find(facts::drops_notice, at)) != std::string::npos;) {
		if (at == 0 || out[at - 1] != '\n')
			return testing::AssertionFailure()
			       << "a notice inside a line: "
			       << testing::PrintToString(out.substr(at > 40 ? at - 40 : 0, 80));
		out.erase(at, out.find('\n', at) + 1 - at);
		++notices;
	}
	if (notices == 0)
		return testing::AssertionFailure() << "no notice";
	if (!out.starts_with(start_up))
		return testing::AssertionFailure() << "no start-up text first";
	std::vector<std::vector<long>> by_sender;
	if (auto read = read_numbered(std::string_view(out).substr(start_up.size()), by_sender,
	                              datagram_size);
	    !read)
		return read;
	if (by_sender.size() != 1U)
		return testing::AssertionFailure() << by_sender.size() << " senders, not 1";
	if (by_sender[0].size() + drops != count)
		return testing::AssertionFailure() << by_sender[0].size() << " payloads and "
		                                   << drops << " drops, not " << count;
	return testing::AssertionSuccess();
}

// Standard error the same stream as standard output, as under a service
// manager's journal, which makes a record of each line: a notice waits for
// the end of the line being written, and is never glued into a payload's.
TEST(SharedStream, NoticesWaitForTheEndOfALine)
{
	if (!can_force_queue())
		GTEST_SKIP() << "without CAP_NET_ADMIN the queue's size is not the server's";
	// A small pipe that does not wait takes a write in part, mid-line.
	Server server(
	    {.output = Output::nonblocking_pipe, .pipe_size = 4096, .errors_in_output = true});
	ASSERT_TRUE(server.wait_for_start_up()) << server.output();
	Sender sender;
	ASSERT_TRUE(server.pause());
	std::size_t count = 0;
	for (; support::socket_state().drops < 100 && count < 100000; ++count)
		ASSERT_TRUE(sender.send(numbered(0, static_cast<long>(count), datagram_size)));
	ASSERT_TRUE(server.resume());
	const std::uint64_t drops = support::socket_state().drops;
	const std::string notice = std::string(facts::drops_notice) + std::to_string(drops) + "\n";
	// Megabytes through a 4 KiB pipe: half a minute and more under emulation.
	ASSERT_TRUE(eventually(
	    [&] {
		    (void)server.wait_for_output(server.output().size() + 1,
		                                 std::chrono::milliseconds(50));
		    return server.output().find(notice) != std::string::npos;
	    },
	    std::chrono::seconds(120)))
	    << "no notice of " << drops << " drops";
	EXPECT_EQ(describe(server.stop(SIGTERM)), killed_by(SIGTERM));

	EXPECT_TRUE(notices_between_lines(server.output(), drops, count));
}

// The same on a blocking stream, as the journal's, read slower than the
// server writes: a drop notice waits while the writing thread's write waits
// for the reader, part of it taken, and comes between lines, never inside
// the one being written. Nor is it lost when the stop finds the stream
// still full.
TEST(SharedStream, NoticeOnABlockingStreamComesBetweenLines)
{
	Server server({.output = Output::stream, .errors_in_output = true});
	ASSERT_TRUE(server.wait_for_start_up()) << server.output();
	Sender sender;
	const std::size_t fits = facts::backlog_bytes / datagram_size;
	support::SocketState counts;
	ASSERT_TRUE(send_taken(sender, 0, fits, counts));
	std::size_t count = fits;
	for (std::size_t round = 0; support::socket_state().drops == 0; ++round) {
		ASSERT_LT(round, 10000U) << "no drops after " << count << " datagrams";
		for (const std::size_t end = count + 50; count < end; ++count)
			ASSERT_TRUE(
			    sender.send(numbered(0, static_cast<long>(count), datagram_size)));
	}
	// Then a reader slower than the sender, for some readings of the drops:
	// the backlog stays full and the stream too, so the writing thread's
	// writes wait for it, part written, while the kernel drops.
	const auto slow_until = std::chrono::steady_clock::now() + std::chrono::milliseconds(2500);
	while (std::chrono::steady_clock::now() < slow_until) {
		(void)server.wait_for_output(server.output().size() + 16384,
		                             std::chrono::milliseconds(20));
		std::this_thread::sleep_for(std::chrono::milliseconds(2));
		for (const std::size_t end = count + 20; count < end; ++count)
			ASSERT_TRUE(
			    sender.send(numbered(0, static_cast<long>(count), datagram_size)));
	}
	const std::uint64_t drops = support::socket_state().drops;
	EXPECT_EQ(describe(server.stop(SIGTERM)), killed_by(SIGTERM));

	EXPECT_TRUE(notices_between_lines(server.output(), drops, count));
}

} // namespace
