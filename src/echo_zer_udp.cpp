// echo_zer_udp: write the payload of every UDP datagram that reaches port
// 50001 on any IPv4 interface to standard output, byte for byte, in order of
// arrival, after a fixed banner.
//
// Two threads. The main thread receives, in batches. A batch that comes back
// short means the socket has caught up, as when datagrams come one at a
// time: it goes straight to standard output when that takes it without
// waiting, one write per batch, so it shows at once. A full batch means the
// socket is ahead: the receiving thread only copies it into the backlog and
// goes back to the socket, and the writing thread, woken once enough waits
// or the socket runs empty, makes the write. So under a flood the receiving
// thread's work per batch is one receive and a copy, the least that keeps
// the socket drained. The backlog is a ring of bytes that the writing thread
// empties with ordinary blocking writes, so a reader that pauses does not
// stop the socket from being drained either. Once both run, a seccomp filter
// holds them to the system calls they make. A full file system is a pause,
// like a reader that does not read.
//
// The ways the server ends are end.hpp's: main, the receiving loop and the
// writing loop decide, and the parts below them return what went wrong.

#include "confine.hpp"
#include "end.hpp"
#include "handover.hpp"
#include "held.hpp"
#include "notices.hpp"
#include "output.hpp"
#include "receive.hpp"
#include "socket.hpp"
#include "stop.hpp"
#include "wakeups.hpp"
#include "writer.hpp"

int main()
{
	Output out{};
	must(output_kind(out));
	const Handover handed = handed_over();
	// What an earlier server wrote to the same reader, and it has not read
	// yet, comes first: the writing thread then writes the start's texts
	// once it is read, and this thread receives meanwhile.
	const int earlier = earlier_output(handed, out);
	if (earlier < 0)
		must(write_all(banner).failed);
	Socket sock{};
	must(open_socket(handed, sock));
	Memory memory{};
	must(take_memory(handed, sock, memory));
	Held held = held_in(memory);
	tell_handover(handed);
	Notices notices = make_notices(sock, handed.of(Kept::drops));
	Failure fault{};
	Wakeups wakeups = make_wakeups(fault);
	must(fault);
	const Writer writer{held.backlog, wakeups, notices, out, earlier};
	must(start_writer(writer));
	must(take_stop_signals(wakeups.writer_event));
	must(confine(earlier));
	if (earlier < 0) {
		// A stop while the status text waits for room: nothing received
		// waits behind it.
		const Whole status = announce();
		must(status.failed);
		if (status.stopped)
			end_server(Way::stopped);
	}
	receive_until_stopped(sock.fd, held, wakeups, notices);
}
