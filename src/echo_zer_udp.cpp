// echo_zer_udp: write the payload of every UDP datagram that reaches port
// 50001 on any IPv4 interface to standard output, byte for byte, in order of
// arrival, after a fixed banner.
//
// Two threads. The main thread receives, and hands each batch straight to
// standard output when it takes it without waiting. What standard output does
// not take at once goes into the backlog, a ring of bytes that the writing
// thread empties with ordinary blocking writes, so a reader that pauses does
// not stop the socket from being drained. Once both run, a seccomp filter
// holds them to the system calls they make (see confine).

#include <arpa/inet.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <string_view>

namespace
{

// The UDP port listened on, on every IPv4 interface.
constexpr std::uint16_t port = 50001;
// Most payload bytes kept from one datagram; the kernel drops the rest.
constexpr std::size_t datagram_max = 1024;
// Datagrams taken from the socket per receive call.
constexpr std::size_t batch_size = 64;
// Memory is given back in units of this, a multiple of every page size Linux uses.
constexpr std::uint64_t release_unit = std::uint64_t{64} << 10;
// Payload bytes held while standard output does not take them: 16 MiB, and
// one unit that stays free (see Backlog).
constexpr std::uint64_t backlog_size = (std::uint64_t{16} << 20) + release_unit;
// The front of the backlog stays in memory once drained; the rest is given back.
constexpr std::uint64_t backlog_kept = std::uint64_t{256} << 10;
// Most backlog bytes per write, so room is freed as the reader goes.
constexpr std::uint64_t write_max = std::uint64_t{256} << 10;
// Milliseconds between two readings of the kernel's drop count.
constexpr int drops_interval_ms = 1000;

constexpr std::string_view banner = "\n"
                                    "------------------------------------------------------------\n"
                                    "-----------------ECHO ZERBITZARIA---------------------------\n"
                                    "------------------------------------------------------------\n"
                                    "\n"
                                    "\n";
constexpr std::string_view status_text = "Zerbitzaria martxan";
constexpr std::string_view drops_text = "Datagrama galduak: ";

[[noreturn]] void fail(const char *what)
{
	// One report per run: a thread that fails second waits for the first to exit.
	static std::atomic_flag failing = ATOMIC_FLAG_INIT;
	if (failing.test_and_set()) {
		for (;;)
			pause();
	}
	std::perror(what);
	std::exit(1);
}

// Nobody reads the pipe any more: end now, the way the next write would.
[[noreturn]] void reader_gone()
{
	(void)raise(SIGPIPE); // returns only when SIGPIPE is ignored or blocked
	// cppcheck-suppress unreachableCode ; cppcheck takes raise() to never return
	errno = EPIPE;
	fail("Errorea datuak idaztean");
}

std::int64_t now_ms()
{
	timespec now{};
	clock_gettime(CLOCK_MONOTONIC_COARSE, &now);
	return std::int64_t{now.tv_sec} * 1000 + now.tv_nsec / 1000000;
}

// Blocks until standard output takes more: a parent may have left it
// non-blocking, and a full pipe is then a pause, not a failure.
void wait_writable()
{
	pollfd out{STDOUT_FILENO, POLLOUT, 0};
	while (poll(&out, 1, -1) < 0) {
		if (errno != EINTR)
			fail("Errorea datuak idaztean");
	}
}

// One write of what the vector points at; returns how much was taken.
std::size_t write_some(const iovec *iov, std::size_t count)
{
	for (;;) {
		const ssize_t written = writev(STDOUT_FILENO, iov, static_cast<int>(count));
		if (written >= 0)
			return static_cast<std::size_t>(written);
		if (errno == EAGAIN || errno == EWOULDBLOCK)
			wait_writable();
		else if (errno != EINTR)
			fail("Errorea datuak idaztean");
	}
}

// Moves the vector past its first `done` bytes.
void skip(iovec *&iov, std::size_t &count, std::size_t done)
{
	while (count > 0 && done >= iov->iov_len) {
		done -= iov->iov_len;
		++iov;
		--count;
	}
	if (count > 0) {
		iov->iov_base = static_cast<char *>(iov->iov_base) + done;
		iov->iov_len -= done;
	}
}

void write_text(std::string_view text)
{
	// writev only reads through iov_base; the cast drops a const it never uses.
	iovec iov{const_cast<char *>(text.data()), text.size()};
	iovec *rest = &iov;
	std::size_t count = 1;
	while (count > 0)
		skip(rest, count, write_some(rest, count));
}

// Hands a batch to standard output only if it takes it without waiting;
// returns how much it took. Files that cannot say so turn `direct` off.
std::size_t write_direct(const iovec *iov, std::size_t count, bool &direct)
{
	for (;;) {
		const ssize_t written =
		    pwritev2(STDOUT_FILENO, iov, static_cast<int>(count), -1, RWF_NOWAIT);
		if (written >= 0)
			return static_cast<std::size_t>(written);
		if (errno == EAGAIN || errno == EWOULDBLOCK)
			return 0;
		if (errno == EOPNOTSUPP || errno == EINVAL || errno == ENOSYS) {
			direct = false;
			return 0;
		}
		if (errno != EINTR)
			fail("Errorea datuak idaztean");
	}
}

// Wakes a thread sleeping in `sleep_on`. The count stays until read, so a
// wake-up sent just before the other thread sleeps is not lost.
void wake(int event, const char *what)
{
	const std::uint64_t one = 1;
	while (write(event, &one, sizeof one) < 0) {
		// EAGAIN: the count is full, so the sleeper is woken already.
		if (errno == EAGAIN)
			return;
		if (errno != EINTR)
			fail(what);
	}
}

// Sleeps until `event` is signalled or `timeout_ms` passes (-1: no limit).
// `out`, unless -1, is a pipe watched for its reader going away.
void sleep_on(int event, int out, int timeout_ms, const char *what)
{
	std::array<pollfd, 2> fds{{{event, POLLIN, 0}, {out, 0, 0}}};
	if (poll(fds.data(), fds.size(), timeout_ms) < 0) {
		if (errno == EINTR)
			return;
		fail(what);
	}
	if ((fds[1].revents & POLLERR) != 0)
		reader_gone();
	std::uint64_t count = 0;
	if ((fds[0].revents & POLLIN) != 0 && read(event, &count, sizeof count) < 0 &&
	    errno != EAGAIN && errno != EINTR)
		fail(what);
}

// The kernel's count of datagrams it dropped for the socket, and the notice
// that tells it on standard error. Either thread may read and tell it, one
// at a time: the writing thread when idle or between writes, the receiving
// thread while it waits for room (the writer may be stuck then).
struct Drops {
	int sock = -1;
	std::atomic<bool> readable{true};
	// A reading is due: set after a batch of more than one datagram (a drop
	// needs a full queue, so the batch after one always is), or while a count
	// waits to be told; cleared when the count is read.
	std::atomic<bool> due{false};
	std::atomic<std::int64_t> next_read{0}; // no reading before this time
	std::atomic_flag telling = ATOMIC_FLAG_INIT;
	// The rest only by the thread holding `telling`.
	std::uint32_t counted = 0; // as last read
	std::uint32_t shown = 0;   // as last put in a notice
	std::array<char, 40> line{};
	std::size_t line_size = 0;
	std::size_t line_left = 0;
};

// Writes what is left of the notice as far as standard error takes it now:
// it may be the same stalled pipe as standard output, and no thread may wait
// for it. A notice that cannot be written is not a failure.
void write_notice(Drops &drops)
{
	while (drops.line_left > 0) {
		pollfd err{STDERR_FILENO, POLLOUT, 0};
		if (poll(&err, 1, 0) != 1)
			return;
		if ((err.revents & POLLOUT) == 0) {
			// Closed, or nobody reads it: this notice will never be shown.
			if ((err.revents & (POLLERR | POLLHUP | POLLNVAL)) != 0)
				drops.line_left = 0;
			return;
		}
		const ssize_t written =
		    write(STDERR_FILENO, drops.line.data() + drops.line_size - drops.line_left,
		          drops.line_left);
		if (written < 0) {
			if (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK)
				drops.line_left = 0;
			return;
		}
		drops.line_left -= static_cast<std::size_t>(written);
	}
}

// Reads the drop count when a reading is due, once an interval at most, and
// tells it when it moved. Returns at once when the other thread is at it.
void tell_drops(Drops &drops)
{
	if (drops.telling.test_and_set(std::memory_order_acquire))
		return;
	if (!drops.readable.load(std::memory_order_relaxed))
		drops.due.store(false);
	const std::int64_t now = now_ms();
	if (now >= drops.next_read.load(std::memory_order_relaxed) && drops.due.exchange(false)) {
		drops.next_read.store(now + drops_interval_ms, std::memory_order_relaxed);
		std::array<std::uint32_t, SK_MEMINFO_VARS> info{};
		socklen_t size = sizeof info;
		if (getsockopt(drops.sock, SOL_SOCKET, SO_MEMINFO, info.data(), &size) == 0) {
			drops.counted = info[SK_MEMINFO_DROPS];
		} else if (errno == ENOPROTOOPT) {
			// A kernel without the counter cannot say what it dropped.
			drops.readable.store(false, std::memory_order_relaxed);
		} else {
			fail("Errorea datuak jasotzean");
		}
		if (drops.counted != drops.shown && drops.line_left == 0) {
			char *end =
			    std::copy(drops_text.begin(), drops_text.end(), drops.line.begin());
			end = std::to_chars(end, drops.line.end() - 1, drops.counted).ptr;
			*end++ = '\n';
			drops.line_size = drops.line_left =
			    static_cast<std::size_t>(end - drops.line.data());
			drops.shown = drops.counted;
		}
	}
	write_notice(drops);
	// A notice half written, or a count not told yet: look again later.
	if (drops.line_left > 0 || drops.counted != drops.shown)
		drops.due.store(true);
	drops.telling.clear(std::memory_order_release);
}

// Milliseconds to sleep until the next reading may be made.
int until_reading(const Drops &drops)
{
	return static_cast<int>(std::clamp<std::int64_t>(
	    drops.next_read.load(std::memory_order_relaxed) - now_ms(), 0, drops_interval_ms));
}

// The bytes received and not yet written, shared by the two threads.
//
// Positions count bytes received since start; a byte lives at its position
// modulo backlog_size. The receiving thread owns `head` and `start` and fills
// [head, tail + backlog_size - release_unit): one unit stays free, so the
// writing thread can give back the units it has written without racing the
// receiving thread's next lap.
// The writing thread owns `tail` and writes [max(tail, start), head).
// Each side publishes its position with a sequentially consistent store and
// then reads the other's sleeping flag; the sleeper sets its flag and then
// reads the position once more. So either the sleeper sees the new position
// or the publisher sees the flag and wakes it.
struct Backlog {
	char *bytes = nullptr;
	std::atomic<std::uint64_t> head{0};
	// Where the receiving thread began again at the front after the backlog
	// emptied, so that a backlog that comes and goes stays in the pages kept.
	std::atomic<std::uint64_t> start{0};
	std::atomic<std::uint64_t> tail{0};
	std::atomic<bool> writer_sleeps{false};
	std::atomic<bool> receiver_sleeps{false};
	int wake_writer = -1;
	int wake_receiver = -1;
	int out_pipe = -1; // standard output when it is a pipe, else -1
	Drops *drops = nullptr;
};

// Gives back the memory of [from, to), whole units, beyond the kept front.
void release(const Backlog &backlog, std::uint64_t from, std::uint64_t to)
{
	while (from < to) {
		const std::uint64_t at = from % backlog_size;
		const std::uint64_t end = std::min(at + (to - from), backlog_size);
		const std::uint64_t begin = std::max(at, backlog_kept);
		if (begin < end && madvise(backlog.bytes + begin, end - begin, MADV_DONTNEED) < 0)
			fail("Errorea datuak idaztean");
		from += end - at;
	}
}

void *write_backlog(void *shared)
{
	Backlog &backlog = *static_cast<Backlog *>(shared);
	Drops &drops = *backlog.drops;
	std::uint64_t tail = 0;
	std::uint64_t released = 0; // memory below this is given back or kept
	for (;;) {
		const std::uint64_t head = backlog.head.load();
		// Read after head, so it is at least as new; it may be newer.
		const std::uint64_t start = backlog.start.load(std::memory_order_relaxed);
		if (start > tail && start <= head)
			tail = released = start;
		if (head == tail) {
			// Idle: sleep until there is more to write, or a reading is due.
			backlog.writer_sleeps.store(true);
			if (backlog.head.load() == tail)
				sleep_on(backlog.wake_writer, backlog.out_pipe,
				         drops.due.load() ? until_reading(drops) : -1,
				         "Errorea datuak idaztean");
			backlog.writer_sleeps.store(false);
			if (drops.due.load(std::memory_order_relaxed))
				tell_drops(drops);
			continue;
		}

		// At most write_max bytes, in two pieces where they wrap round.
		const std::uint64_t end = std::min(head, tail + write_max);
		const std::uint64_t at = tail % backlog_size;
		const std::uint64_t first = std::min(end - tail, backlog_size - at);
		std::array<iovec, 2> pieces{
		    {{backlog.bytes + at, first}, {backlog.bytes, end - tail - first}}};
		tail += write_some(pieces.data(), pieces[1].iov_len > 0 ? 2 : 1);

		const std::uint64_t written_units = tail / release_unit * release_unit;
		if (written_units > released) {
			release(backlog, released, written_units);
			released = written_units;
		}
		backlog.tail.store(tail);
		if (backlog.receiver_sleeps.load())
			wake(backlog.wake_receiver, "Errorea datuak idaztean");
		if (drops.due.load(std::memory_order_relaxed))
			tell_drops(drops);
	}
}

// Copies the batch, less the first `taken` bytes, into the backlog. When the
// backlog is full, receiving stops until the writer frees room: the kernel
// then drops what does not fit its queue, and the notice says so.
void append(Backlog &backlog, iovec *iov, std::size_t count, std::size_t taken)
{
	skip(iov, count, taken);
	std::uint64_t size = 0;
	for (std::size_t i = 0; i < count; ++i)
		size += iov[i].iov_len;

	std::uint64_t head = backlog.head.load(std::memory_order_relaxed);
	std::uint64_t start = backlog.start.load(std::memory_order_relaxed);
	const auto room = [&] {
		const std::uint64_t tail = std::max(backlog.tail.load(), start);
		return backlog_size - release_unit - (head - tail);
	};
	while (room() < size) {
		backlog.receiver_sleeps.store(true);
		if (room() < size)
			sleep_on(backlog.wake_receiver, -1, until_reading(*backlog.drops),
			         "Errorea datuak jasotzean");
		backlog.receiver_sleeps.store(false);
		// The kernel drops while this thread does not receive.
		backlog.drops->due.store(true);
		tell_drops(*backlog.drops);
	}
	if (backlog.tail.load() == head) {
		head = (head + backlog_size - 1) / backlog_size * backlog_size;
		start = head;
		backlog.start.store(start, std::memory_order_relaxed);
	}

	for (std::size_t i = 0; i < count; ++i) {
		const char *from = static_cast<const char *>(iov[i].iov_base);
		std::uint64_t left = iov[i].iov_len;
		while (left > 0) {
			const std::uint64_t at = head % backlog_size;
			const std::uint64_t piece = std::min(left, backlog_size - at);
			std::memcpy(backlog.bytes + at, from, piece);
			from += piece;
			head += piece;
			left -= piece;
		}
	}
	backlog.head.store(head);
	if (backlog.writer_sleeps.load())
		wake(backlog.wake_writer, "Errorea datuak jasotzean");
}

// The build says whether to confine; a build that does not say confines.
#ifndef ECHO_ZER_UDP_CONFINE
#define ECHO_ZER_UDP_CONFINE 1
#endif

#if ECHO_ZER_UDP_CONFINE
#if !defined(__x86_64__) || defined(__ILP32__)
// cppcheck-suppress preprocessorErrorDirective
#error "the allow-list is traced on x86-64 only: configure with -DECHO_ZER_UDP_CONFINE=OFF"
#endif

// Every system call the server makes once it is bound, from every thread and
// on every path to exit; anything else kills the process.
constexpr std::array allowed{
    SYS_recvmmsg,        // receiving
    SYS_getsockopt,      // the socket's drop count
    SYS_pwritev2,        // a batch straight to standard output
    SYS_writev,          // the status text and the backlog
    SYS_poll,            // waiting on standard output, the socket and wake-ups
    SYS_write,           // wake-ups, the drop notice and failure reports
    SYS_read,            // taking a wake-up
    SYS_madvise,         // giving written backlog memory back
    SYS_clock_gettime,   // the clock, where the vDSO does not answer
    SYS_futex,           // a C library lock the other thread holds (the dynamic linker's)
    SYS_restart_syscall, // a poll with a timeout, resumed after SIGSTOP and SIGCONT
    SYS_set_robust_list, // the writing thread's start-up, which may run after the filter is in
    SYS_rseq,            // the same start-up
    SYS_rt_sigprocmask,  // the same start-up; raise(SIGPIPE) holds signals meanwhile
    SYS_getpid,          // raise(SIGPIPE) names the process
    SYS_gettid,          // and the thread
    SYS_tgkill,          // and sends the signal
    SYS_pause,           // a thread that fails second waits for the first to exit
    SYS_exit_group,      // exit, from either thread
};

constexpr sock_filter statement(std::uint16_t code, std::uint32_t k)
{
	return {code, 0, 0, k};
}

constexpr sock_filter jump(std::uint32_t k, std::uint8_t if_true, std::uint8_t if_false)
{
	return {BPF_JMP | BPF_JEQ | BPF_K, if_true, if_false, k};
}

// The seccomp program: the architecture first, so that a call number is
// read in the table it was made for, then the allow-list.
constexpr auto filter_program()
{
	constexpr auto kill = statement(BPF_RET | BPF_K, SECCOMP_RET_KILL_PROCESS);
	constexpr std::size_t head = 5;
	std::array<sock_filter, head + allowed.size() + 2> program{};
	program[0] = statement(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch));
	program[1] = jump(AUDIT_ARCH_X86_64, 1, 0);
	program[2] = kill;
	program[3] = statement(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr));
	// x32 calls come with the same architecture and this bit set.
	program[4] = {BPF_JMP | BPF_JGE | BPF_K, static_cast<std::uint8_t>(allowed.size()), 0,
	              __X32_SYSCALL_BIT};
	for (std::size_t i = 0; i < allowed.size(); ++i)
		program[head + i] = jump(static_cast<std::uint32_t>(allowed[i]),
		                         static_cast<std::uint8_t>(allowed.size() - i), 0);
	program[head + allowed.size()] = kill;
	program[head + allowed.size() + 1] = statement(BPF_RET | BPF_K, SECCOMP_RET_ALLOW);
	return program;
}

// Holds every thread to the allow-list from here on. A kernel without
// seccomp leaves the server as it was.
void confine()
{
	// perror on a stream of no orientation yet writes through a duplicate
	// of its descriptor (dup, fcntl, close); this keeps a report to one write.
	(void)std::fwide(stderr, -1);

	static constexpr auto program = filter_program();
	const sock_fprog filter{static_cast<unsigned short>(program.size()),
	                        const_cast<sock_filter *>(program.data())};
	if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) < 0) {
		if (errno == EINVAL)
			return;
		fail("Errorea babesa ezartzean");
	}
	const long loaded =
	    syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, SECCOMP_FILTER_FLAG_TSYNC, &filter);
	if (loaded == 0 || (loaded < 0 && (errno == ENOSYS || errno == EINVAL)))
		return;
	if (loaded > 0)
		errno = ESRCH; // the thread that could not take the filter
	fail("Errorea babesa ezartzean");
}
#endif

} // namespace

int main()
{
	std::array<std::array<char, datagram_max>, batch_size> buffers{};
	std::array<iovec, batch_size> slots{};
	std::array<mmsghdr, batch_size> messages{};
	std::array<iovec, batch_size> out{};
	Drops drops;
	Backlog backlog;
	backlog.drops = &drops;

	/* start-up */
	write_text(banner);

	const int sock = socket(AF_INET, SOCK_DGRAM, 0);
	if (sock < 0)
		fail("Errorea socketa sortzean");

	sockaddr_in local{};
	local.sin_family = AF_INET;
	local.sin_addr.s_addr = htonl(INADDR_ANY);
	local.sin_port = htons(port);
	if (bind(sock, reinterpret_cast<const sockaddr *>(&local), sizeof local) < 0)
		fail("Errorea socketari helbide bat esleitzean");
	drops.sock = sock;

	/* backlog and writer */
	// Reserved once; a page is taken from the system only when first filled.
	void *bytes = mmap(nullptr, backlog_size, PROT_READ | PROT_WRITE,
	                   MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
	if (bytes == MAP_FAILED)
		fail("Errorea memoria hartzean");
	backlog.bytes = static_cast<char *>(bytes);

	struct stat output {
	};
	if (fstat(STDOUT_FILENO, &output) < 0)
		fail("Errorea datuak idaztean");
	if (S_ISFIFO(output.st_mode))
		backlog.out_pipe = STDOUT_FILENO;

	backlog.wake_writer = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
	backlog.wake_receiver = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
	if (backlog.wake_writer < 0 || backlog.wake_receiver < 0)
		fail("Errorea haria abiaraztean");
	pthread_t writer{};
	if (const int error = pthread_create(&writer, nullptr, write_backlog, &backlog);
	    error != 0) {
		errno = error;
		fail("Errorea haria abiaraztean");
	}

#if ECHO_ZER_UDP_CONFINE
	/* confinement */
	confine();
#endif

	write_text(status_text);

	for (std::size_t i = 0; i < batch_size; ++i) {
		slots[i] = {buffers[i].data(), datagram_max};
		messages[i].msg_hdr.msg_iov = &slots[i];
		messages[i].msg_hdr.msg_iovlen = 1;
	}

	/* receive loop */
	bool direct = true;
	for (;;) {
		// Wait for one datagram, then take whatever else is queued already,
		// so a flood costs one receive per batch instead of per datagram.
		const int received =
		    recvmmsg(sock, messages.data(), batch_size, MSG_WAITFORONE, nullptr);
		if (received < 0) {
			if (errno == EINTR)
				continue;
			fail("Errorea datuak jasotzean");
		}
		if (received > 1 && !drops.due.load(std::memory_order_relaxed) &&
		    drops.readable.load(std::memory_order_relaxed)) {
			drops.due.store(true);
			if (backlog.writer_sleeps.load())
				wake(backlog.wake_writer, "Errorea datuak jasotzean");
		}

		// Empty datagrams write nothing; leave them out of the vector.
		std::size_t pending = 0;
		std::size_t size = 0;
		for (std::size_t i = 0; i < static_cast<std::size_t>(received); ++i) {
			if (messages[i].msg_len > 0) {
				out[pending++] = {buffers[i].data(), messages[i].msg_len};
				size += messages[i].msg_len;
			}
		}
		if (pending == 0)
			continue;

		// Straight out while nothing waits in the backlog (order), else behind it.
		std::size_t taken = 0;
		if (direct && backlog.tail.load() == backlog.head.load(std::memory_order_relaxed))
			taken = write_direct(out.data(), pending, direct);
		if (taken < size)
			append(backlog, out.data(), pending, taken);
	}
}
