// The stream an earlier server on the socket left in the store, to the same
// reader as this server's, as every stream to the journal is: the next
// server writes nothing before that reader has read it all, so that a killed
// server's last lines come before the next one's first. It receives into its
// backlog meanwhile, and tells what the kernel drops beyond it. A stream to
// another reader, or one read already, is let go at once. A clean stop takes
// the server's own stream out of the store, so that it ends with the server.
#include "harness.hpp"
#include "support/facts.hpp"
#include "support/kernel_view.hpp"
#include "support/port_socket.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

using namespace harness;

namespace
{

constexpr std::size_t size = numbered_datagram_size;
const std::string repeat_notice = "Bi aldiz ager daitezke: ";
constexpr auto a_while = std::chrono::milliseconds(300);

// Standard output and error one stream to the test's journal, as under the
// service manager.
Options on_the_journal(Options options)
{
	options.output = Output::stream;
	options.errors_in_output = true;
	return options;
}

// A server's shared stream, split: the banner, the notices before the
// status text, then the status text and what follows it.
struct Shared {
	std::string notices;
	std::string payloads;
};
testing::AssertionResult split(const std::string &out, Shared &shared)
{
	const auto status = out.find(facts::status_text, facts::banner.size());
	if (!out.starts_with(facts::banner) || status == std::string::npos)
		return testing::AssertionFailure() << "no banner, or no status text: "
		                                   << testing::PrintToString(out.substr(0, 300));
	shared.notices = out.substr(facts::banner.size(), status - facts::banner.size());
	shared.payloads = out.substr(status + facts::status_text.size());
	return testing::AssertionSuccess();
}

// The messages to the store about the kept stream, in order.
std::vector<std::string> about_output(const Store &store)
{
	std::vector<std::string> about;
	for (const std::string &line : store.said()) {
		if (line.ends_with("FDNAME=output"))
			about.push_back(line.substr(0, line.find('\n')));
	}
	return about;
}

// A killed server's stream still holds what the journal has not read, and
// its memory more. The next server writes nothing, not even its banner,
// until the journal has read the last of that stream; then the start-up, the
// rest of what the killed one held and what came since, in order. Only the
// killed one's last write may show twice, told.
TEST(EarlierStream, TheNextServerWritesOnceTheKilledOnesIsRead)
{
	const Fd held(support::bind_udp_port());
	ASSERT_GE(held.get(), 0) << std::strerror(errno);
	Store store;
	Sender sender;
	// 2 MB: the stream's buffer full, the rest in the backlog.
	constexpr long count = 2000;
	constexpr long more = 100;
	Options first{.env = {store.env()}, .hand_over = held.get()};
	Server killed(on_the_journal(first));
	ASSERT_TRUE(killed.wait_for_start_up()) << killed.output();
	support::SocketState counts;
	ASSERT_TRUE(send_taken(sender, 0, count, counts));
	ASSERT_TRUE(killed.signal(SIGKILL));
	ASSERT_NE(killed.wait_exit_unread(), -1);
	store.collect();
	ASSERT_GE(store.kept("output"), 0) << "the stream was not kept";

	Server next(
	    on_the_journal(store.hand_over(held.get(), {"drops-told", "backlog", "output"})));
	// Taken off the socket while the journal has not read the killed one's.
	ASSERT_TRUE(send_taken(sender, count, count + more, counts));
	EXPECT_EQ(counts.drops, 0U);
	EXPECT_FALSE(next.wait_for_output(1, a_while)) << "written before the journal read the "
	                                                  "killed server's stream";
	// Part of it read: still nothing.
	ASSERT_TRUE(killed.wait_for_output(killed.output().size() + 1));
	EXPECT_FALSE(next.wait_for_output(1, a_while))
	    << "written before the journal read all of the killed server's stream";

	const std::string last = numbered(0, count + more - 1, size);
	ASSERT_TRUE(eventually([&] {
		(void)killed.wait_for_output(std::string::npos, std::chrono::milliseconds(10));
		(void)next.wait_for_output(std::string::npos, std::chrono::milliseconds(10));
		return next.output().ends_with(last);
	})) << next.output().size()
	    << " bytes from the next server";
	EXPECT_EQ(describe(next.stop(SIGTERM)), killed_by(SIGTERM));

	ASSERT_TRUE(killed.output().starts_with(start_up));
	const std::string before = killed.output().substr(start_up.size());
	Shared after;
	ASSERT_TRUE(split(next.output(), after));
	const std::string all = numbered_run(0, count + more, size);
	ASSERT_TRUE(all.starts_with(before))
	    << "the killed server's stream is not a start of what was sent";
	ASSERT_TRUE(all.ends_with(after.payloads)) << "the next server's is not the rest";
	// Told before the status text, as at any start.
	const std::size_t twice = before.size() + after.payloads.size() - all.size();
	if (twice > 0 || !after.notices.empty()) {
		ASSERT_TRUE(after.notices.starts_with(repeat_notice) &&
		            after.notices.ends_with(" byte\n") &&
		            after.notices.find('\n') == after.notices.size() - 1)
		    << after.notices;
		EXPECT_GE(std::stoul(after.notices.substr(repeat_notice.size())), twice);
	}
	// The killed one's stream out of the store, then the next one's in; and
	// out again at its clean stop.
	store.collect();
	EXPECT_EQ(about_output(store), (std::vector<std::string>{"FDSTORE=1", "FDSTOREREMOVE=1",
	                                                         "FDSTORE=1", "FDSTOREREMOVE=1"}));
	EXPECT_EQ(store.kept("output"), -1);
}

// A stream that holds unread bytes, as a killed server's does, and a store
// that hands it over with the socket; the test reads it at `read_end`.
struct Earlier {
	Store store;
	Fd sock{support::bind_udp_port()};
	std::array<int, 2> ends{-1, -1};
	Earlier()
	{
		journal_stream(ends);
		const std::string unread = "the earlier server's last line\n";
		if (write(ends[1], unread.data(), unread.size()) !=
		    static_cast<ssize_t>(unread.size()))
			ADD_FAILURE() << std::strerror(errno);
	}
	~Earlier()
	{
		close(ends[0]);
		close(ends[1]);
	}
	Earlier(const Earlier &) = delete;
	Earlier &operator=(const Earlier &) = delete;
	[[nodiscard]] Options hand_over() const
	{
		Options options = on_the_journal(store.hand_over(sock.get(), {}));
		options.hand_over_more = {ends[1]};
		options.env.back() += ":output";
		options.listen_fds = "2";
		return options;
	}
	// Reads what it holds, as the journal would.
	void read_it() const
	{
		std::array<char, 256> text{};
		EXPECT_GT(read(ends[0], text.data(), text.size()), 0) << std::strerror(errno);
	}
};

// The journal stays behind longer than the backlog can hold: the server
// stops receiving, the kernel drops, and once the earlier stream is read the
// server writes what it held, in order, and tells the drops once, between
// lines. Then it goes on.
TEST(EarlierStream, BehindBeyondTheBacklogTellsTheDrops)
{
	Earlier earlier;
	ASSERT_GE(earlier.sock.get(), 0) << std::strerror(errno);
	Server server(earlier.hand_over());
	Sender sender;
	support::SocketState counts;
	const std::size_t fits = facts::backlog_bytes / size;
	ASSERT_TRUE(send_taken(sender, 0, fits, counts));
	std::size_t count = fits;
	for (std::size_t round = 0; support::socket_state().drops == 0; ++round) {
		ASSERT_LT(round, 10000U) << "no drops after " << count << " datagrams";
		for (const std::size_t end = count + 50; count < end; ++count)
			ASSERT_TRUE(sender.send(numbered(0, static_cast<long>(count), size)));
	}
	const std::uint64_t drops = support::socket_state().drops;
	EXPECT_FALSE(server.wait_for_output(1, a_while))
	    << "written before the earlier stream was read";
	earlier.read_it();

	const std::string notice = std::string(facts::drops_notice) + std::to_string(drops) + "\n";
	const std::string after = "after the drops\n";
	ASSERT_TRUE(eventually(
	    [&] {
		    (void)server.wait_for_output(std::string::npos, std::chrono::milliseconds(20));
		    return server.output().find(notice) != std::string::npos;
	    },
	    std::chrono::seconds(120)))
	    << "no notice of " << drops << " drops";
	ASSERT_TRUE(send_paced(server, {&sender}, {after}));
	EXPECT_EQ(describe(server.stop(SIGTERM)), killed_by(SIGTERM));

	std::string out = server.output();
	ASSERT_TRUE(out.ends_with(after));
	out.resize(out.size() - after.size());
	const auto at = out.find(notice);
	ASSERT_NE(at, std::string::npos);
	EXPECT_EQ(out.find(facts::drops_notice, at + 1), std::string::npos) << "told twice";
	ASSERT_TRUE(at == 0 || out[at - 1] == '\n') << "the notice inside a line";
	out.erase(at, notice.size());
	ASSERT_TRUE(out.starts_with(start_up)) << testing::PrintToString(out.substr(0, 300));
	std::vector<std::vector<long>> by_sender;
	ASSERT_TRUE(read_numbered(std::string_view(out).substr(start_up.size()), by_sender, size));
	ASSERT_EQ(by_sender.size(), 1U);
	EXPECT_TRUE(std::is_sorted(by_sender[0].begin(), by_sender[0].end()) &&
	            std::adjacent_find(by_sender[0].begin(), by_sender[0].end()) ==
	                by_sender[0].end())
	    << "out of order, or twice";
	EXPECT_EQ(by_sender[0].size() + drops, count);
}

// A stop while the earlier stream is not read yet does not give up the
// order, nor what the server holds: it ends once it has written it after.
TEST(EarlierStream, AStopWaitsForItToo)
{
	Earlier earlier;
	ASSERT_GE(earlier.sock.get(), 0) << std::strerror(errno);
	Server server(earlier.hand_over());
	Sender sender;
	support::SocketState counts;
	ASSERT_TRUE(send_taken(sender, 0, 10, counts));
	ASSERT_TRUE(server.signal(SIGTERM));
	EXPECT_FALSE(server.wait_for_output(1, a_while + stop_reaches_the_server))
	    << "written before the earlier stream was read";
	EXPECT_TRUE(server.running()) << "ended before the earlier stream was read";
	earlier.read_it();
	EXPECT_EQ(describe(server.wait_exit()), killed_by(SIGTERM));
	EXPECT_EQ(server.output(), start_up + numbered_run(0, 10, size));
}

struct Let {
	const char *name;
	bool read_already;   // its reader has read it all
	bool another_reader; // not connected where the server's output is
	Output output;       // the server's own standard output
};

class EarlierLetGo : public testing::TestWithParam<Let>
{
};

// An earlier stream that holds nothing unread, or whose reader is not this
// server's, or a server whose output is no stream: nothing to wait for. It
// is closed and taken out of the store at once, and the server's own stream,
// where it has one, kept instead.
TEST_P(EarlierLetGo, AtOnce)
{
	const Let &let = GetParam();
	Earlier earlier;
	ASSERT_GE(earlier.sock.get(), 0) << std::strerror(errno);
	if (let.another_reader) {
		close(earlier.ends[0]);
		close(earlier.ends[1]);
		ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, earlier.ends.data()),
		          0);
		ASSERT_EQ(write(earlier.ends[1], "unread\n", 7), 7);
	}
	if (let.read_already)
		earlier.read_it();
	Options options = earlier.hand_over();
	options.output = let.output;
	options.errors_in_output = let.output == Output::stream;
	Server server(options);
	ASSERT_TRUE(server.wait_for_start_up()) << server.output();
	Sender sender;
	ASSERT_TRUE(send_paced(server, {&sender}, {"after\n"}));
	EXPECT_TRUE(stops_cleanly(server, SIGTERM, start_up + "after\n"));
	earlier.store.collect();
	const std::vector<std::string> own{"FDSTOREREMOVE=1", "FDSTORE=1", "FDSTOREREMOVE=1"};
	const std::vector<std::string> none{"FDSTOREREMOVE=1"};
	EXPECT_EQ(about_output(earlier.store), let.output == Output::stream ? own : none);
	// Closed by the server: the end, once the test's own copy is closed too.
	close(earlier.ends[1]);
	earlier.ends[1] = -1;
	std::array<char, 64> text{};
	if (!let.read_already) {
		EXPECT_GT(read(earlier.ends[0], text.data(), text.size()), 0)
		    << std::strerror(errno);
	}
	EXPECT_EQ(read(earlier.ends[0], text.data(), text.size()), 0) << "the server kept it open";
}

INSTANTIATE_TEST_SUITE_P(Kept, EarlierLetGo,
                         testing::Values(Let{"read_already", true, false, Output::stream},
                                         Let{"to_another_reader", false, true, Output::stream},
                                         Let{"output_a_pipe", false, false, Output::pipe}),
                         by_name);

} // namespace
