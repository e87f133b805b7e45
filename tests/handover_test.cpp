// The socket from the service manager: taken when it is handed over,
// checked, and its queue made deep; left alone when it is not for the server.
// The count of drops told, kept in the manager's store across servers.
#include "harness.hpp"
#include "support/fail.hpp"
#include "support/port_socket.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>

#include <csignal>
#include <cstring>

using namespace harness;

namespace
{

// A socket as a socket unit makes it: bound to `port` on every interface,
// IPv6 ones hearing IPv4 too (BindIPv6Only=both).
int listening(int family, int type = SOCK_DGRAM, std::uint16_t port = facts::port)
{
	if (family == AF_INET && type == SOCK_DGRAM)
		return support::bind_udp_port(port);
	const int fd = socket(family, type | SOCK_CLOEXEC, 0);
	if (fd < 0)
		return -1;
	const int off = 0;
	(void)setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
	sockaddr_in6 local{};
	local.sin6_family = AF_INET6;
	local.sin6_addr = in6addr_any;
	local.sin6_port = htons(port);
	if (bind(fd, reinterpret_cast<const sockaddr *>(&local), sizeof local) < 0) {
		close(fd);
		return -1;
	}
	return fd;
}

// Sends one datagram to the server's port on ::1.
testing::AssertionResult send_ipv6(std::string_view payload)
{
	const int fd = socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
	sockaddr_in6 to{};
	to.sin6_family = AF_INET6;
	to.sin6_addr = in6addr_loopback;
	to.sin6_port = htons(facts::port);
	const ssize_t sent = sendto(fd, payload.data(), payload.size(), 0,
	                            reinterpret_cast<const sockaddr *>(&to), sizeof to);
	close(fd);
	if (sent != static_cast<ssize_t>(payload.size()))
		return testing::AssertionFailure() << "sendto ::1: " << std::strerror(errno);
	return testing::AssertionSuccess();
}

// An IPv4 socket is used as it is: the server binds nothing of its own.
TEST(HandedOver, IPv4SocketIsReceivedOn)
{
	const int held = listening(AF_INET);
	ASSERT_GE(held, 0) << std::strerror(errno);
	Server server({.hand_over = held});
	ASSERT_TRUE(server.wait_for_start_up()) << server.output() << server.errors();
	Sender sender;
	ASSERT_TRUE(send_paced(server, {&sender}, {"handed\n"}));
	EXPECT_TRUE(stops_cleanly(server, SIGTERM, start_up + "handed\n"));
	close(held);
}

// An IPv6 socket that hears both families: a netconsole with an IPv6
// target is heard, and IPv4 senders still are.
TEST(HandedOver, IPv6SocketHearsBothFamilies)
{
	const int held = listening(AF_INET6);
	if (held < 0)
		GTEST_SKIP() << "no IPv6 here: " << std::strerror(errno);
	Server server({.hand_over = held});
	ASSERT_TRUE(server.wait_for_start_up()) << server.output() << server.errors();
	Sender sender;
	ASSERT_TRUE(send_paced(server, {&sender}, {"four\n"}));
	ASSERT_TRUE(send_ipv6("six\n"));
	ASSERT_TRUE(server.wait_for_output(start_up.size() + 9)) << server.output();
	EXPECT_TRUE(stops_cleanly(server, SIGTERM, start_up + "four\nsix\n"));
	close(held);
}

// The queue belongs to the socket: the server deepens the one it is handed
// where it may, and never makes a deeper one shallower.
TEST(HandedOver, QueueIsDeepenedNeverMadeShallower)
{
	if (!can_force_queue())
		GTEST_SKIP()
		    << "without CAP_NET_ADMIN neither the test nor the server forces a queue";
	const int plain = listening(AF_INET);
	ASSERT_GE(plain, 0) << std::strerror(errno);
	{
		Server server({.hand_over = plain});
		ASSERT_TRUE(server.wait_for_start_up()) << server.output() << server.errors();
		// The kernel reports twice what was asked.
		EXPECT_EQ(support::receive_queue(plain), 2 * facts::queue_bytes);
		EXPECT_TRUE(stops_cleanly(server, SIGTERM, start_up));
	}
	close(plain);

	const int deep = listening(AF_INET);
	ASSERT_GE(deep, 0) << std::strerror(errno);
	const int size = 4 * facts::queue_bytes;
	ASSERT_EQ(setsockopt(deep, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size), 0);
	Server server({.hand_over = deep});
	ASSERT_TRUE(server.wait_for_start_up()) << server.output() << server.errors();
	EXPECT_EQ(support::receive_queue(deep), 2 * size);
	EXPECT_TRUE(stops_cleanly(server, SIGTERM, start_up));
	close(deep);
}

// Variables meant for another process are not the server's: it makes and
// binds its own socket, and leaves descriptor 3 alone.
TEST(HandedOver, ForAnotherProcessIsLeftAlone)
{
	const int other = listening(AF_INET, SOCK_DGRAM, facts::port + 1);
	ASSERT_GE(other, 0) << std::strerror(errno);
	Server server({.hand_over = other, .listen_pid_of_another = true});
	ASSERT_TRUE(server.wait_for_start_up()) << server.output() << server.errors();
	Sender sender;
	ASSERT_TRUE(send_paced(server, {&sender}, {"own\n"}));
	EXPECT_TRUE(stops_cleanly(server, SIGTERM, start_up + "own\n"));
	close(other);
}

struct WrongHandOver {
	const char *name;
	int family;
	int type;
	bool two;  // a second UDP socket on descriptor 4, and LISTEN_FDS=2
	int error; // the error the report names
};

class WrongSocket : public testing::TestWithParam<WrongHandOver>
{
};

// A start that cannot be right is never a silent wrong start: the banner,
// the report with the socket text, status 1.
TEST_P(WrongSocket, IsReportedAndEndsWithStatus1)
{
	const auto &param = GetParam();
	int first = -1;
	std::array<int, 2> ends{-1, -1};
	if (param.family == AF_UNSPEC) {
		ASSERT_EQ(pipe2(ends.data(), O_CLOEXEC), 0);
		first = ends[0];
	} else {
		first = socket(param.family, param.type | SOCK_CLOEXEC, 0);
	}
	ASSERT_GE(first, 0) << std::strerror(errno);
	const int second = param.two ? listening(AF_INET) : -1;
	Server server({.hand_over = first,
	               .hand_over_more = param.two ? std::vector{second} : std::vector<int>{},
	               .listen_fds = param.two ? "2" : "1"});
	EXPECT_EQ(describe(server.wait_exit()), exited(1));
	EXPECT_EQ(server.output(), facts::banner);
	EXPECT_EQ(server.errors(), reported(facts::failure::making_socket, param.error));
	for (const int fd : {first, second, ends[1]}) {
		if (fd >= 0)
			close(fd);
	}
}

INSTANTIATE_TEST_SUITE_P(
    HandedOver, WrongSocket,
    testing::Values(WrongHandOver{"stream", AF_INET, SOCK_STREAM, false, ESOCKTNOSUPPORT},
                    WrongHandOver{"unix_datagram", AF_UNIX, SOCK_DGRAM, false, EAFNOSUPPORT},
                    WrongHandOver{"two_descriptors", AF_INET, SOCK_DGRAM, true, EINVAL},
                    WrongHandOver{"not_a_socket", AF_UNSPEC, 0, false, ENOTSOCK}),
    by_name);

// Sends 1000-byte datagrams until the kernel has dropped `more` beyond
// what it had dropped before; returns the socket's drop count then.
std::uint32_t overflow(const Sender &sender, std::uint32_t more)
{
	const std::uint32_t before = support::socket_state().drops;
	for (long sent = 0; support::socket_state().drops < before + more; sent += 100) {
		if (sent > 100000)
			break;
		for (long i = 0; i < 100; ++i)
			(void)sender.send(numbered(0, sent + i, numbered_datagram_size));
	}
	return support::socket_state().drops;
}

// The first drop count in `errors`, or 0.
std::size_t first_told(const std::string &errors)
{
	const auto at = errors.find(facts::drops_notice);
	return at == std::string::npos ? 0
	                               : std::stoul(errors.substr(at + facts::drops_notice.size()));
}

// Each drop is told once over the servers on one socket: by the server
// that saw it, or, when it came while no server ran, by the next one; never
// again by those after.
TEST(HandedOver, EachDropIsToldOnceAcrossServers)
{
	if (!can_force_queue())
		GTEST_SKIP() << "without CAP_NET_ADMIN the queue's size is not the server's";
	const int held = listening(AF_INET);
	ASSERT_GE(held, 0) << std::strerror(errno);
	Store store;
	Sender sender;
	std::uint32_t drops = 0;
	{
		// The first server hands the store a count to keep, and tells the
		// drops of a flood it could not take.
		Server server({.env = {store.env()}, .hand_over = held});
		ASSERT_TRUE(server.wait_for_start_up()) << server.output() << server.errors();
		store.collect();
		ASSERT_GE(store.kept("drops-told"), 0) << "no count handed to the store";
		EXPECT_EQ(std::count(store.said().begin(), store.said().end(),
		                     "FDSTORE=1\nFDNAME=drops-told"),
		          1);
		ASSERT_TRUE(server.pause());
		drops = overflow(sender, 50);
		ASSERT_GT(drops, 0U);
		ASSERT_TRUE(server.resume());
		EXPECT_EQ(describe(server.stop(SIGTERM)), killed_by(SIGTERM));
		EXPECT_TRUE(told_in_full(server.errors(), facts::drops_notice, drops));
	}
	const Options again = store.hand_over(held, {"drops-told"});
	{
		// The next one has nothing new to tell.
		Server server(again);
		ASSERT_TRUE(server.wait_for_start_up()) << server.output() << server.errors();
		ASSERT_TRUE(send_paced(server, {&sender}, {"quiet\n"}));
		EXPECT_TRUE(stops_cleanly(server, SIGTERM, start_up + "quiet\n"));
		store.collect();
		EXPECT_EQ(std::count(store.said().begin(), store.said().end(),
		                     "FDSTORE=1\nFDNAME=drops-told"),
		          1)
		    << "a kept count handed to the store again";
	}
	// Drops while no server runs are told by the next server, and only the new ones.
	const std::uint32_t unseen = overflow(sender, 50);
	ASSERT_GT(unseen, drops);
	{
		Server server(again);
		ASSERT_TRUE(server.wait_for_start_up()) << server.output() << server.errors();
		EXPECT_EQ(describe(server.stop(SIGTERM)), killed_by(SIGTERM));
		EXPECT_TRUE(told_in_full(server.errors(), facts::drops_notice, unseen));
		EXPECT_GT(first_told(server.errors()), drops) << server.errors();
	}
	{
		Server server(again);
		ASSERT_TRUE(server.wait_for_start_up()) << server.output() << server.errors();
		EXPECT_TRUE(stops_cleanly(server, SIGTERM, start_up));
	}
	close(held);
}

// A count kept of another socket is not this one's: its drops are told.
TEST(HandedOver, CountKeptOfAnotherSocketIsNotTaken)
{
	if (!can_force_queue())
		GTEST_SKIP() << "without CAP_NET_ADMIN the queue's size is not the server's";
	Store store;
	Sender sender;
	{
		const int first = listening(AF_INET);
		ASSERT_GE(first, 0) << std::strerror(errno);
		Server server({.env = {store.env()}, .hand_over = first});
		ASSERT_TRUE(server.wait_for_start_up()) << server.output() << server.errors();
		store.collect();
		ASSERT_GE(store.kept("drops-told"), 0);
		ASSERT_TRUE(server.pause());
		ASSERT_GT(overflow(sender, 50), 0U);
		ASSERT_TRUE(server.resume());
		EXPECT_EQ(describe(server.stop(SIGTERM)), killed_by(SIGTERM));
		close(first);
	}
	const int second = listening(AF_INET);
	ASSERT_GE(second, 0) << std::strerror(errno);
	const int size = 64 << 10; // a shallow queue, forced: it overflows at once
	ASSERT_EQ(setsockopt(second, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size), 0);
	const std::uint32_t drops = overflow(sender, 10);
	ASSERT_GT(drops, 0U);
	Server server(store.hand_over(second, {"drops-told"}));
	ASSERT_TRUE(server.wait_for_start_up()) << server.output() << server.errors();
	EXPECT_EQ(describe(server.stop(SIGTERM)), killed_by(SIGTERM));
	EXPECT_TRUE(told_in_full(server.errors(), facts::drops_notice, drops));
	close(second);
}

} // namespace
