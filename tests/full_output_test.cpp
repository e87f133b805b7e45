// A file whose file system fills up: the server waits for room, holding what
// comes meanwhile, and tells once that it waits and once that it goes on.
#include "harness.hpp"

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string_view>

using namespace harness;

namespace
{

constexpr std::size_t count = 300; // 300 KB: far more than the 64 KiB of room
const std::string full_line = std::string(facts::output_full_notice) + std::strerror(ENOSPC) + "\n";

// A file system of `size` in a mount namespace of this test's own, so that
// nothing outside sees it; the server's output is a file on it.
class SmallFileSystem : public testing::Test
{
      protected:
	void SetUp() override
	{
		if (unshare(CLONE_NEWNS) != 0)
			GTEST_SKIP() << "no mount namespace of its own here (root or a user "
			                "namespace needed): "
			             << std::strerror(errno);
		// Kept from the machine's mounts. In a chroot "/" is no mount point,
		// and nothing says which mount a file system made here would reach.
		if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
			if (errno == EINVAL)
				GTEST_SKIP() << "/ is not a mount point here (a chroot): a "
				                "file system mounted here could show outside";
			FAIL() << std::strerror(errno);
		}
		std::string dir = "/tmp/echo_zer_udp-full.XXXXXX";
		ASSERT_NE(mkdtemp(dir.data()), nullptr) << std::strerror(errno);
		dir_ = dir;
		ASSERT_TRUE(resize(64 << 10, false)) << std::strerror(errno);
		path_ = dir_ + "/out";
		fd_ = open(path_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
		ASSERT_GE(fd_, 0) << std::strerror(errno);
	}

	void TearDown() override
	{
		if (fd_ >= 0)
			close(fd_);
		if (!dir_.empty()) {
			(void)umount(dir_.c_str());
			(void)rmdir(dir_.c_str());
		}
	}

	// Mounts the file system, or makes it `bytes` large where it is.
	bool resize(std::size_t bytes, bool remount = true)
	{
		const std::string data = "size=" + std::to_string(bytes);
		return mount("tmpfs", dir_.c_str(), "tmpfs", remount ? MS_REMOUNT : 0,
		             data.c_str()) == 0;
	}

	[[nodiscard]] std::string written() const
	{
		std::ifstream in(path_, std::ios::binary);
		std::ostringstream all;
		all << in.rdbuf();
		return all.str();
	}

	// Starts the server's output, then sends far more than fits: the
	// server tells that it waits.
	testing::AssertionResult fill(Server &server)
	{
		if (!eventually([&] { return written().size() == start_up.size(); }))
			return testing::AssertionFailure() << "no start-up text in the file";
		Sender sender;
		support::SocketState counts;
		if (auto sent = send_taken(sender, 0, count, counts); !sent)
			return sent;
		if (!server.wait_for_errors(full_line))
			return testing::AssertionFailure() << "no notice: " << server.errors();
		return testing::AssertionSuccess();
	}

	// The file system filled to its last byte, by another file.
	void fill_to_the_last_byte() const
	{
		const int filler =
		    open((dir_ + "/filler").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
		ASSERT_GE(filler, 0) << std::strerror(errno);
		const std::string block(4096, 'f');
		std::size_t filled = 0;
		for (ssize_t n = 0; (n = write(filler, block.data(), block.size())) > 0;)
			filled += static_cast<std::size_t>(n);
		EXPECT_EQ(errno, ENOSPC);
		close(filler);
		ASSERT_GT(filled, 0U);
	}

	std::string dir_;
	std::string path_;
	int fd_ = -1;
};

// The process's main thread sleeps in a poll: before the banner is out, only
// while it waits for room.
bool sleeping_in_poll(pid_t pid)
{
	std::ifstream in("/proc/" + std::to_string(pid) + "/syscall");
	long call = -1;
	in >> call;
#ifdef SYS_poll
	if (call == SYS_poll)
		return true;
#endif
	return call == SYS_ppoll;
}

// The two notices of a wait for room, exactly: the seconds waited are the
// machine's, the rest is fixed.
testing::AssertionResult told_full_then_back(const std::string &errors)
{
	const std::string back(facts::output_back_notice);
	if (!errors.starts_with(full_line + back) || !errors.ends_with(" s\n"))
		return testing::AssertionFailure() << errors;
	const std::string seconds = errors.substr(
	    full_line.size() + back.size(), errors.size() - full_line.size() - back.size() - 3);
	if (seconds.empty() || seconds.find_first_not_of("0123456789") != std::string::npos)
		return testing::AssertionFailure() << errors;
	return testing::AssertionSuccess();
}

// Nothing is lost and no line is cut short: once there is room, the file
// holds every datagram whole and in order, after the two notices.
TEST_F(SmallFileSystem, WaitsForRoomAndLosesNothing)
{
	Server server({.output = Output::file, .output_file = fd_});
	ASSERT_TRUE(fill(server));
	EXPECT_TRUE(server.running());

	ASSERT_TRUE(resize(1 << 20)) << std::strerror(errno);
	const std::string expected = start_up + numbered_run(0, count);
	EXPECT_TRUE(eventually([&] { return written().size() >= expected.size(); }))
	    << written().size() << " of " << expected.size();
	ASSERT_TRUE(server.wait_for_errors(" s\n")) << server.errors();
	EXPECT_EQ(describe(server.stop(SIGTERM)), killed_by(SIGTERM));
	EXPECT_TRUE(written() == expected) << written().size() << " bytes";
	EXPECT_TRUE(told_full_then_back(server.errors()));
}

// Full before the banner: the start waits for room as the writing thread
// does later, told with the same two notices, and then goes on.
TEST_F(SmallFileSystem, FullAtStartWaitsAndTellsTheSameWay)
{
	fill_to_the_last_byte();
	Server server({.output = Output::file, .output_file = fd_});
	ASSERT_TRUE(server.wait_for_errors(full_line)) << server.errors();
	EXPECT_TRUE(server.running());
	ASSERT_TRUE(resize(1 << 20)) << std::strerror(errno);
	ASSERT_TRUE(server.wait_for_errors(" s\n")) << server.errors();
	EXPECT_TRUE(eventually([&] { return written() == start_up; })) << written().size();
	Sender sender;
	support::SocketState counts;
	ASSERT_TRUE(send_taken(sender, 0, 1, counts));
	EXPECT_TRUE(eventually([&] { return written() == start_up + numbered_run(0, 1); }));
	EXPECT_EQ(describe(server.stop(SIGTERM)), killed_by(SIGTERM));
	EXPECT_TRUE(told_full_then_back(server.errors()));
}

// Standard error that takes nothing meanwhile: both notices wait for it,
// and come whole once it is read again.
TEST_F(SmallFileSystem, NoticesWaitForStandardErrorToTakeThem)
{
	fill_to_the_last_byte();
	Server server({.output = Output::file, .output_file = fd_, .errors_full = true});
	ASSERT_TRUE(eventually([&] { return sleeping_in_poll(server.pid()); }));
	ASSERT_TRUE(resize(1 << 20)) << std::strerror(errno);
	EXPECT_TRUE(eventually([&] { return written() == start_up; })) << written().size();
	ASSERT_TRUE(server.wait_for_errors(" s\n")) << server.errors_after_filler();
	EXPECT_EQ(describe(server.stop(SIGTERM)), killed_by(SIGTERM));
	EXPECT_TRUE(told_full_then_back(server.errors_after_filler()));
}

// A stop while the file system is still full cannot wait for room that may
// never come: the server tells how much it could not write, and ends.
TEST_F(SmallFileSystem, StopWhileFullTellsWhatIsNotWritten)
{
	Server server({.output = Output::file, .output_file = fd_});
	ASSERT_TRUE(fill(server));
	// All of it taken into the backlog: what the socket still held at the
	// end would be the socket's to lose, not the server's to tell.
	ASSERT_TRUE(eventually([] { return support::socket_state().queued == 0; }));

	EXPECT_EQ(describe(server.stop(SIGTERM)), killed_by(SIGTERM));
	const std::size_t expected = start_up.size() + count * numbered_datagram_size;
	const std::string out = written();
	const std::string whole = start_up + numbered_run(0, count);
	EXPECT_TRUE(std::string_view(whole).starts_with(out)) << "not what was sent, in order";
	EXPECT_EQ(server.errors(), full_line + std::string(facts::unwritten_notice) +
	                               std::to_string(expected - out.size()) + " byte\n");
}

} // namespace
