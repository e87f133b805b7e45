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
// holds them to the system calls they make. A stop signal, or a failed
// receive, ends the server once what it holds is written. A full file system
// is a pause, like a reader that does not read.

#include "confine.hpp"
#include "handover.hpp"
#include "held.hpp"
#include "notices.hpp"
#include "output.hpp"
#include "receive.hpp"
#include "report.hpp"
#include "socket.hpp"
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
	Wakeups wakeups = make_wakeups();
	const Writer writer{held.backlog, wakeups, notices, out};
	start_writer(writer);
	confine();
	announce();
	receive_until_stopped(sock, held, wakeups, notices);
}
