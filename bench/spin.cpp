// Keeps one CPU busy at the priority it was started with, for at most
// SECONDS, and ends at once if the driver PARENT ends first: a load that
// never outlives the trial it was made for.
//
//   spin SECONDS PARENT
#include <sys/prctl.h>
#include <time.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>

namespace
{

double now()
{
	timespec at{};
	clock_gettime(CLOCK_MONOTONIC, &at);
	return static_cast<double>(at.tv_sec) + static_cast<double>(at.tv_nsec) / 1e9;
}

} // namespace

int main(int argc, char **argv)
{
	if (argc != 3) {
		(void)std::fputs("usage: spin SECONDS PARENT\n", stderr);
		return 2;
	}
	const double seconds = std::strtod(argv[1], nullptr);
	const auto parent = static_cast<pid_t>(std::strtol(argv[2], nullptr, 10));
	// Asked after the fork, so the parent may be gone already.
	if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || getppid() != parent)
		return 1;
	const double end = now() + seconds;
	volatile unsigned work = 0;
	while (now() < end) {
		for (unsigned i = 0; i < 100000; ++i)
			work = i;
	}
	(void)work;
	return 0;
}
