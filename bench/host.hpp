// What the benchmark asks of the machine: CPUs to run on, and programs to
// start. The kernel's view of the socket and of memory is in the support
// library (support/kernel_view.hpp), shared with the tests.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

// Every receiver gets the same CPUs to itself, two where there are at least
// four to use (the server receives on one thread and writes on another), one
// where there are fewer, so that no sender or reader is scheduled in its way
// and the figures measure the receiver rather than the scheduler; the senders
// and this driver share the others. Both are empty, pinning nothing, when
// there are fewer than two CPUs to use.
struct Placement {
	std::vector<int> receiver;
	std::vector<int> others;
	std::vector<int> every; // each usable CPU, pinned or not
};

Placement place();
void pin(pid_t pid, const std::vector<int> &cpus);

// Starts `words` on `cpus`, standard input from /dev/null and standard output
// to `out_fd`, or to /dev/null when it is -1. A `handed_fd` other than -1 is
// passed as a service manager passes a socket: on descriptor 3, with
// LISTEN_FDS=1 and LISTEN_PID set to the child's own pid. Each NAME=VALUE of
// `env` is set in the child's environment.
pid_t spawn(const std::vector<std::string> &words, int out_fd, const std::vector<int> &cpus,
            int handed_fd = -1, const std::vector<std::string> &env = {});

bool on_path(const std::string &program);

// net.core.rmem_max: the most SO_RCVBUF grants without privilege, for the
// whole machine; 0 when it cannot be read.
long receive_queue_ceiling();
