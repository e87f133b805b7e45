// Sends numbered datagrams to the server's port on 127.0.0.1 with sendmmsg,
// unpaced or at a given rate.
//
//   flood [--stamps] SENDER COUNT SIZE [RATE]   RATE in datagrams/s; 0 or none: unpaced
//
// --stamps: each datagram's send time goes to standard output, in the order
// sent, as CLOCK_MONOTONIC nanoseconds in 8 bytes of the machine's order,
// taken just before the call that sent it, so that a reader on the same
// machine can time its way through a receiver.
#include "support/facts.hpp"
#include "support/fail.hpp"
#include "support/record.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace
{

// Datagrams handed to the kernel per call: the sender's own choice.
constexpr std::size_t batch = 64;
// Longer datagrams would be cut by the server and fail the output check.
constexpr std::size_t max_size = facts::datagram_max;

std::uint64_t now_ns()
{
	timespec now{};
	clock_gettime(CLOCK_MONOTONIC, &now);
	return static_cast<std::uint64_t>(now.tv_sec) * 1000000000U +
	       static_cast<std::uint64_t>(now.tv_nsec);
}

double seconds_since(const timespec &start)
{
	timespec now{};
	clock_gettime(CLOCK_MONOTONIC, &now);
	return static_cast<double>(now.tv_sec - start.tv_sec) +
	       static_cast<double>(now.tv_nsec - start.tv_nsec) / 1e9;
}

void sleep_until(const timespec &start, double offset)
{
	const auto whole = static_cast<time_t>(offset);
	timespec at{start.tv_sec + whole,
	            start.tv_nsec + static_cast<long>((offset - static_cast<double>(whole)) * 1e9)};
	if (at.tv_nsec >= 1000000000L) {
		at.tv_sec += 1;
		at.tv_nsec -= 1000000000L;
	}
	while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &at, nullptr) == EINTR) {
	}
}

// What to send, from the command line.
struct Order {
	unsigned sender;
	std::uint64_t count;
	std::size_t size;
	double rate; // datagrams/s; 0: unpaced
	bool stamps; // send times to standard output
};

Order parse(int argc, char **argv)
{
	const bool stamps = argc > 1 && std::strcmp(argv[1], "--stamps") == 0;
	if (stamps) {
		--argc;
		++argv;
	}
	if (argc < 4 || argc > 5) {
		(void)std::fputs("usage: flood [--stamps] SENDER COUNT SIZE [RATE]\n", stderr);
		std::exit(2);
	}
	const Order order{static_cast<unsigned>(std::strtoul(argv[1], nullptr, 10)),
	                  std::strtoull(argv[2], nullptr, 10), std::strtoul(argv[3], nullptr, 10),
	                  argc == 5 ? std::strtod(argv[4], nullptr) : 0, stamps};
	if (order.sender >= record::max_senders || order.size < record::min_size ||
	    order.size > max_size) {
		(void)std::fprintf(stderr, "flood: sender 0-%u, size %zu-%zu\n",
		                   record::max_senders - 1, record::min_size, max_size);
		std::exit(2);
	}
	return order;
}

// A socket connected to the server's port on loopback.
int connect_to_server()
{
	const int fd = socket(AF_INET, SOCK_DGRAM, 0);
	if (fd < 0)
		support::fail("socket");
	sockaddr_in to{};
	to.sin_family = AF_INET;
	to.sin_port = htons(facts::port);
	to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
	if (connect(fd, reinterpret_cast<const sockaddr *>(&to), sizeof to) < 0)
		support::fail("connect");
	return fd;
}

// Sends the order's records in batches, each batch no earlier than the
// rate allows.
void send_all(int fd, const Order &order)
{
	std::array<std::array<char, max_size>, batch> buffers{};
	std::array<iovec, batch> slots{};
	std::array<mmsghdr, batch> messages{};
	std::array<std::uint64_t, batch> times{};
	for (std::size_t i = 0; i < batch; ++i) {
		record::prepare(buffers[i].data(), order.size);
		slots[i] = {buffers[i].data(), order.size};
		messages[i].msg_hdr.msg_iov = &slots[i];
		messages[i].msg_hdr.msg_iovlen = 1;
	}

	timespec start{};
	clock_gettime(CLOCK_MONOTONIC, &start);
	std::uint64_t sent = 0;
	while (sent < order.count) {
		std::uint64_t due = order.count;
		if (order.rate > 0) {
			due = static_cast<std::uint64_t>(seconds_since(start) * order.rate) + 1;
			if (due > order.count)
				due = order.count;
			if (due <= sent) {
				sleep_until(start, static_cast<double>(sent) / order.rate);
				continue;
			}
		}
		const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(due - sent, batch));
		for (std::size_t i = 0; i < n; ++i)
			record::write(buffers[i].data(), order.sender, sent + i);
		const std::uint64_t at = order.stamps ? now_ns() : 0;
		const int done = sendmmsg(fd, messages.data(), static_cast<unsigned>(n), 0);
		if (done < 0) {
			// ECONNREFUSED: an earlier datagram found the port unbound, as
			// while a receiver restarts; this batch was not sent yet.
			if (errno == EINTR || errno == ENOBUFS || errno == EAGAIN ||
			    errno == ECONNREFUSED)
				continue;
			support::fail("sendmmsg");
		}
		sent += static_cast<std::uint64_t>(done);
		// Buffered by stdio: no system call of its own until a page is full.
		if (order.stamps) {
			const auto sent_now = static_cast<std::size_t>(done);
			times.fill(at);
			if (std::fwrite(times.data(), sizeof at, sent_now, stdout) != sent_now)
				support::fail("writing the send times");
		}
	}
	if (order.stamps && std::fflush(stdout) != 0)
		support::fail("writing the send times");
}

} // namespace

int main(int argc, char **argv)
{
	const Order order = parse(argc, argv);
	send_all(connect_to_server(), order);
	return 0;
}
