/*
 * Splits the CPUs this process may use and starts programs on a chosen share of them. place()
 * reads the process's own affinity mask, so it has to run before pin(0, ...) narrows that mask.
 * spawn() prepares the argument and environment arrays in the parent; the child then pins itself,
 * sets up its descriptors and execs, while the parent returns with the pid. The two queries at the
 * end answer false or 0 when they find nothing.
 */
#include "host.hpp"

#include "support/facts.hpp"
#include "support/fail.hpp"

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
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
	// A failed call leaves the list empty, and place() then pins nothing.
	if (sched_getaffinity(0, sizeof set, &set) == 0) {
		for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
			if (CPU_ISSET(cpu, &set))
				cpus.push_back(cpu);
		}
	}
	return cpus;
}

// Where a service manager puts the first socket it passes.
constexpr int listen_fd = 3;
// Digits a pid can take, with room for the terminating zero.
constexpr std::size_t listen_pid_room = 24;

// Async-signal-safe: run in the child between fork and exec.
void write_decimal(char *at, pid_t value)
{
	// The digits come out lowest first, so 305 is stored as 5, 0, 3 and copied out backwards; the
	// do-while gives a zero its one digit.
	std::array<char, listen_pid_room> digits{};
	std::size_t n = 0;
	auto left = static_cast<unsigned long>(value);
	do {
		digits[n++] = static_cast<char>('0' + left % 10);
		left /= 10;
	} while (left != 0);
	while (n > 0)
		*at++ = digits[--n];
	*at = '\0';
}

} // namespace

Placement place()
{
	const std::vector<int> cpus = usable_cpus();
	if (cpus.size() < 2)
		return {{}, {}, cpus};
	// CPUs 0 to 3 split into 0 and 1 for the receiver and 2 and 3 for the rest; of three, the
	// receiver takes just the first.
	const std::size_t own = cpus.size() >= 4 ? 2 : 1;
	const auto split = cpus.begin() + static_cast<std::ptrdiff_t>(own);
	return {{cpus.begin(), split}, {split, cpus.end()}, cpus};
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

pid_t spawn(const std::vector<std::string> &words, int out_fd, const std::vector<int> &cpus,
            int handed_fd, const std::vector<std::string> &env)
{
	std::vector<char *> argv;
	argv.reserve(words.size() + 1);
	for (const auto &word : words)
		argv.push_back(const_cast<char *>(word.c_str()));
	argv.push_back(nullptr);
	// The environment is made before the fork; the child only writes its
	// pid into the room left for it.
	std::vector<std::string> child_env;
	std::vector<char *> envp;
	char *pid_digits = nullptr;
	if (handed_fd >= 0 || !env.empty()) {
		// Inherited entries that the child's own settings replace are left out, since getenv would
		// find the older duplicate first.
		const auto replaced = [&](std::string_view entry) {
			if (handed_fd >= 0 && entry.starts_with("LISTEN_"))
				return true;
			return std::any_of(env.begin(), env.end(), [&](const std::string &set) {
				return entry.substr(0, entry.find('=')) ==
				       set.substr(0, set.find('='));
			});
		};
		for (char **entry = environ; *entry != nullptr; ++entry) {
			if (!replaced(*entry))
				child_env.emplace_back(*entry);
		}
		child_env.insert(child_env.end(), env.begin(), env.end());
		if (handed_fd >= 0) {
			child_env.emplace_back("LISTEN_FDS=1");
			child_env.emplace_back("LISTEN_PID=" + std::string(listen_pid_room, '\0'));
		}
		// Pointers are taken only after the last insertion, because growing child_env could move
		// the strings.
		for (auto &entry : child_env)
			envp.push_back(entry.data());
		envp.push_back(nullptr);
		// LISTEN_PID is the last entry, so its value starts listen_pid_room bytes before its end.
		if (handed_fd >= 0)
			pid_digits =
			    child_env.back().data() + child_env.back().size() - listen_pid_room;
	}
	const pid_t pid = fork();
	if (pid < 0)
		support::fail("fork");
	if (pid == 0) {
		pin(0, cpus);
		const int null_fd = open("/dev/null", O_RDWR);
		if (null_fd < 0)
			support::fail("/dev/null");
		// Standard output goes first: were out_fd descriptor 3, the socket handed over below would
		// replace it.
		if (dup2(null_fd, STDIN_FILENO) < 0 ||
		    dup2(out_fd >= 0 ? out_fd : null_fd, STDOUT_FILENO) < 0)
			support::fail("dup2");
		if (handed_fd >= 0) {
			// dup2 onto itself would keep close-on-exec set.
			if (handed_fd == listen_fd ? fcntl(listen_fd, F_SETFD, 0) < 0
			                           : dup2(handed_fd, listen_fd) < 0)
				support::fail("the socket handed over");
			write_decimal(pid_digits, getpid());
		}
		// An empty envp means nothing was to change, so the child inherits the environment as it
		// is.
		if (!envp.empty()) {
			execvpe(argv[0], argv.data(), envp.data());
		} else {
			execvp(argv[0], argv.data());
		}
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

long receive_queue_ceiling()
{
	std::ifstream file("/proc/sys/net/core/rmem_max");
	long bytes = 0;
	if (!(file >> bytes))
		return 0;
	return bytes;
}
