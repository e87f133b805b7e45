// A busy machine: with every CPU held by a spinning process, the deep receive
// queue covers the receiving thread's delays and nothing is lost.
#include "harness.hpp"
#include "support/kernel_view.hpp"

#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <memory>

using namespace harness;

namespace
{

// One process spinning on each CPU, at the same priority as everyone else,
// for as long as this lives; each ends itself after a minute in any case.
class Spinners
{
      public:
	Spinners()
	{
		for (long i = sysconf(_SC_NPROCESSORS_ONLN); i > 0; --i) {
			const pid_t pid = fork();
			if (pid == 0) {
				alarm(60);
				volatile unsigned long spin = 0;
				for (;;)
					spin = spin + 1;
			}
			if (pid > 0)
				pids_.push_back(pid);
		}
	}
	~Spinners()
	{
		for (const pid_t pid : pids_) {
			kill(pid, SIGKILL);
			waitpid(pid, nullptr, 0);
		}
	}
	Spinners(const Spinners &) = delete;
	Spinners &operator=(const Spinners &) = delete;

	[[nodiscard]] std::size_t count() const
	{
		return pids_.size();
	}

      private:
	std::vector<pid_t> pids_;
};

constexpr int senders = 3;
constexpr long native_count = 40000; // per sender: two seconds at the easy pace
constexpr long native_pace = 20000;  // datagrams a second, per sender: a quiet machine's easy pace
constexpr long probe_rounds = 4;     // that measure this machine first, each of
constexpr long probe_round = 1000;   // datagrams the queue holds many times over

// The senders' pace on this machine. An emulated one writes many times
// slower, and no queue covers a pace the server never keeps up with: so the
// pace is also held below the fastest round of datagrams the server took
// with its CPUs free, shared by the senders and halved for the spinners. A
// native machine takes many times the easy pace, and keeps it. The senders
// send for the same two seconds at either pace: longer, the spinners would
// starve the tests run beside this one.
testing::AssertionResult measure_pace(Server &server, long &pace)
{
	Sender sender;
	double fastest = 0;
	for (long round = 0; round < probe_rounds; ++round) {
		std::vector<std::string> datagrams;
		for (long seq = round * probe_round; seq < (round + 1) * probe_round; ++seq)
			datagrams.push_back(numbered(senders, seq));
		const auto start = std::chrono::steady_clock::now();
		if (auto sent = send_paced(server, {&sender}, datagrams, probe_round); !sent)
			return sent;
		const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
		fastest = std::max(fastest, static_cast<double>(probe_round) / took.count());
	}
	const auto taken = static_cast<long>(fastest);
	pace = std::clamp(taken / (2L * senders), 1L, native_pace);
	testing::Test::RecordProperty("measured_pace", std::to_string(taken));
	return testing::AssertionSuccess();
}

TEST(BusyMachine, DeepQueueLosesNothing)
{
	if (wrapped())
		GTEST_SKIP() << "under a wrapper the server is far too slow for the pace";
	if (!can_force_queue())
		GTEST_SKIP() << "without CAP_NET_ADMIN the server keeps the system's queue";
	Server server({.pipe_size = 1 << 20});
	ASSERT_TRUE(server.wait_for_start_up()) << server.output();

	long pace = 0;
	ASSERT_TRUE(measure_pace(server, pace));
	const long per_sender = std::max(probe_round, native_count * pace / native_pace);
	const std::size_t measured =
	    start_up.size() + probe_rounds * probe_round * numbered_line_size;

	Spinners spinners;
	ASSERT_GT(spinners.count(), 0U);
	std::vector<std::unique_ptr<PacedStream>> streams;
	streams.reserve(senders);
	for (int who = 0; who < senders; ++who)
		streams.push_back(std::make_unique<PacedStream>(who, per_sender, pace));
	const std::size_t expected = measured + senders * per_sender * numbered_line_size;
	// The deadline is for a stall, not for the whole run: an emulated
	// machine writes it all, only slower.
	bool all = false;
	for (std::size_t before = 0; !all && server.output().size() > before;) {
		before = server.output().size();
		all = server.wait_for_output(expected);
	}
	for (auto &stream : streams)
		ASSERT_TRUE(stream->finish());
	const support::SocketState socket = support::socket_state();
	ASSERT_TRUE(all) << server.output().size() << " of " << expected << " bytes; "
	                 << socket.drops << " dropped at " << pace << " a second from each sender";
	EXPECT_EQ(socket.drops, 0U);

	std::vector<std::vector<long>> by_sender;
	ASSERT_TRUE(read_numbered(std::string_view(server.output()).substr(measured), by_sender));
	ASSERT_EQ(by_sender.size(), static_cast<std::size_t>(senders));
	for (const auto &numbers : by_sender) {
		ASSERT_EQ(numbers.size(), static_cast<std::size_t>(per_sender));
		for (long i = 0; i < per_sender; ++i)
			ASSERT_EQ(numbers[static_cast<std::size_t>(i)], i);
	}
	EXPECT_TRUE(stops_cleanly(server, SIGTERM, server.output()));
}

} // namespace
