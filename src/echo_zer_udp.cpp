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
// The ways the server ends, where each is decided, and what it writes:
// - A stop signal, once what was received is written: the writing thread
//   (writer.cpp, `end_written_out`) tells the counts, gives a stream's
//   reader time to read, and `end_stopped` (stop.cpp) ends the process by
//   that signal (`end_by_stop_signal`; `_Exit` with 128 + its number
//   where something holds the signal back). Nothing else is written.
// - A stop while standard output is full: the same, after
//   "Irteera beteta, idatzi gabe: N byte".
// - A second stop signal: the first one's handler gave the signals their
//   default action back, so the kernel ends the process at once.
// - A failed receive: ended as a stop (stop.cpp, `receiver_failed`), and
//   `end_stopped` reports it once what was received is written, status 1.
// - Any other failed call, in either thread: `fail` (report.cpp) writes
//   the one report line, and exit status 1. A terminal hung up at a stop
//   (output.cpp, `writing_failed`) ends by the stop signal instead.
// - A pipe whose reader went away (output.cpp, `reader_gone`, or the
//   kernel on a write): SIGPIPE, or where it is ignored, the report of the
//   failed write with EPIPE.

#include "confine.hpp"
#include "handover.hpp"
#include "held.hpp"
#include "notices.hpp"
#include "output.hpp"
#include "receive.hpp"
#include "report.hpp"
#include "socket.hpp"
#include "stop.hpp"
#include "wakeups.hpp"
#include "writer.hpp"

int main()
{
	const Output out = output_kind();
	const Handover handed = handed_over();
	follow_the_output_before(handed);
	write_all(banner);
	const int sock = open_socket(handed);
	Notices notices = make_notices(sock, handed.of(Kept::drops), out.shared);
	Held held = make_held(handed, sock, notices);
	tell_handover(notices, handed);
	Wakeups wakeups = make_wakeups();
	const Writer writer{held.backlog, wakeups, notices, out};
	start_writer(writer);
	take_stop_signals(wakeups.writer_event);
	confine();
	announce();
	receive_until_stopped(sock, held, wakeups, notices);
}
