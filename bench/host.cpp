#include "host.hpp"

#include "support/facts.hpp"
#include "support/fail.hpp"

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <array>
#include <cmath>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string_view>

namespace
{

std::vector<int> usable_cpus()
{
	cpu_set_t set;
	CPU_ZERO(&set);
	std::vector<int> cpus;
	if (sched_getaffinity(0, sizeof set, &set) == 0) {
		for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
			if (CPU_ISSET(cpu, &set))
				cpus.push_back(cpu);
		}
	}
	return cpus;
}

} // namespace

Placement place()
{
	const std::vector<int> cpus = usable_cpus();
	if (cpus.size() < 2)
		return {};
	const std::size_t own = cpus.size() >= 4 ? 2 : 1;
	const auto split = cpus.begin() + static_cast<std::ptrdiff_t>(own);
	return {{cpus.begin(), split}, {split, cpus.end()}};
}

void pin(pid_t pid, const std::vector<int> &cpus)
{
	if (cpus.empty())
		return;
	cpu_set_t set;
	CPU_ZERO(&set);
	for (const int cpu : cpus)
		CPU_SET(cpu, &set);
	// The CPUs come from this process's own affinity, so this holds unless
	// the machine changed under the run.
	if (sched_setaffinity(pid, sizeof set, &set) != 0)
		support::fail("sched_setaffinity");
}

pid_t spawn(const std::vector<std::string> &words, int out_fd, const std::vector<int> &cpus)
{
	std::vector<char *> argv;
	argv.reserve(words.size() + 1);
	for (const auto &word : words)
		argv.push_back(const_cast<char *>(word.c_str()));
	argv.push_back(nullptr);
	const pid_t pid = fork();
	if (pid < 0)
		support::fail("fork");
	if (pid == 0) {
		pin(0, cpus);
		const int null_fd = open("/dev/null", O_RDWR);
		if (null_fd < 0)
			support::fail("/dev/null");
		if (dup2(null_fd, STDIN_FILENO) < 0 ||
		    dup2(out_fd >= 0 ? out_fd : null_fd, STDOUT_FILENO) < 0)
			support::fail("dup2");
		execvp(argv[0], argv.data());
		support::fail(argv[0]);
	}
	return pid;
}

bool on_path(const std::string &program)
{
	const char *path = std::getenv("PATH");
	std::istringstream dirs(path != nullptr ? path : "/usr/bin:/bin");
	for (std::string dir; std::getline(dirs, dir, ':');) {
		dir += "/";
		dir += program;
		if (access(dir.c_str(), X_OK) == 0)
			return true;
	}
	return false;
}
