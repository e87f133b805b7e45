// Once bound, the server is held to the system calls it needs, in every thread.
#include "harness.hpp"

#include <gtest/gtest.h>

#include <dirent.h>

#include <cerrno>
#include <csignal>
#include <fstream>
#include <map>

using namespace harness;

namespace
{

// Environment that preloads both test libraries into the server.
std::vector<std::string> preloading(const std::vector<std::string> &settings)
{
	std::vector<std::string> env{"LD_PRELOAD=" FORBIDDEN_CALL_LIBRARY " " FAIL_CALL_LIBRARY};
	env.insert(env.end(), settings.begin(), settings.end());
	return env;
}

// The "Name:\tvalue" lines of a /proc status file.
std::map<std::string, std::string> status_of(const std::string &path)
{
	std::map<std::string, std::string> fields;
	std::ifstream file(path);
	for (std::string line; std::getline(file, line);) {
		const auto colon = line.find(':');
		if (colon == std::string::npos)
			continue;
		const auto value = line.find_first_not_of(" \t", colon + 1);
		fields[line.substr(0, colon)] =
		    value == std::string::npos ? "" : line.substr(value);
	}
	return fields;
}

// The status of each thread of process `pid`.
std::vector<std::map<std::string, std::string>> threads_of(pid_t pid)
{
	std::vector<std::map<std::string, std::string>> threads;
	const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
	DIR *dir = opendir(tasks.c_str());
	if (dir == nullptr)
		return threads;
	while (const dirent *entry = readdir(dir)) {
		if (entry->d_name[0] != '.')
			threads.push_back(status_of(tasks + "/" + entry->d_name + "/status"));
	}
	closedir(dir);
	return threads;
}

// Both threads carry the filter once the server says it runs, and it still
// does its work under it.
TEST(Confinement, HoldsEveryThreadOnceRunning)
{
	Server server;
	ASSERT_TRUE(server.wait_for_start_up()) << server.output();

	const auto own = status_of("/proc/self/status");
	const auto threads = threads_of(server.pid());
	ASSERT_EQ(threads.size(), 2U);
	for (const auto &thread : threads) {
		EXPECT_EQ(thread.at("NoNewPrivs"), "1");
		EXPECT_EQ(thread.at("Seccomp"), "2");
		// Where the kernel counts filters: ours, on top of any the test runs under.
		if (own.contains("Seccomp_filters")) {
			EXPECT_EQ(std::stoi(thread.at("Seccomp_filters")),
			          std::stoi(own.at("Seccomp_filters")) + 1);
		}
	}

	Sender sender;
	ASSERT_TRUE(sender.send("abc"));
	ASSERT_TRUE(server.wait_for_output(start_up.size() + 3)) << server.output();
	EXPECT_EQ(describe(server.stop(SIGTERM)), killed_by(SIGTERM));
	EXPECT_EQ(server.output(), start_up + "abc");
	EXPECT_EQ(server.errors(), "");
}

struct Forbidden {
	const char *name;
	std::vector<std::string> settings;
};

class ForbiddenCall : public testing::TestWithParam<Forbidden>
{
};

// A call outside the list kills the whole process at once: no error to
// ignore, no thread left running, nothing written after it.
TEST_P(ForbiddenCall, KillsTheServerWithSigsys)
{
	Server server({.env = preloading(GetParam().settings)});
	ASSERT_TRUE(server.wait_for_start_up()) << server.output() << server.errors();
	Sender sender;
	ASSERT_TRUE(sender.send("after"));
	EXPECT_EQ(describe(server.wait_exit()), killed_by(SIGSYS));
	EXPECT_EQ(server.output(), start_up);
	EXPECT_EQ(server.errors(), "");
}

INSTANTIATE_TEST_SUITE_P(
    Calls, ForbiddenCall,
    testing::Values(Forbidden{"open_a_file", {"FORBIDDEN_CALL=open"}},
                    Forbidden{"run_a_program", {"FORBIDDEN_CALL=exec"}},
                    Forbidden{"start_a_process", {"FORBIDDEN_CALL=fork"}},
                    Forbidden{"make_a_socket", {"FORBIDDEN_CALL=socket"}},
                    Forbidden{"answer_a_sender", {"FORBIDDEN_CALL=send"}},
                    Forbidden{"make_memory_executable", {"FORBIDDEN_CALL=mprotect"}},
                    // Calls on the list, with arguments outside what they are allowed.
                    Forbidden{"signal_another_process", {"FORBIDDEN_CALL=signal"}},
                    Forbidden{"handle_another_signal", {"FORBIDDEN_CALL=handler"}},
                    Forbidden{"ask_the_output_another_question", {"FORBIDDEN_CALL=ioctl"}},
                    Forbidden{"send_a_message_not_to_the_manager", {"FORBIDDEN_CALL=sendmsg"}},
                    Forbidden{"close_the_socket", {"FORBIDDEN_CALL=close"}},
                    // The writing thread was started before the filter came.
                    Forbidden{"open_a_file_from_the_writing_thread",
                              {"FORBIDDEN_CALL=open", "FORBIDDEN_THREAD=writing", "NO_NOWAIT=1"}},
                    Forbidden{"run_a_program_from_the_writing_thread",
                              {"FORBIDDEN_CALL=exec", "FORBIDDEN_THREAD=writing", "NO_NOWAIT=1"}}),
    by_name);

struct LoadFailure {
	const char *name;
	int error;
	bool runs; // unconfined, as on a kernel without seccomp
	std::string expected_errors;
};

class FilterLoad : public testing::TestWithParam<LoadFailure>
{
};

// A kernel without seccomp runs the server as before; any other failure to
// confine it is reported, before the status text, and ends the run.
TEST_P(FilterLoad, FailsOpenOnlyWithoutSeccomp)
{
	const auto &param = GetParam();
	Server server({.env = preloading({"SECCOMP_ERRNO=" + std::to_string(param.error)})});
	if (param.runs) {
		ASSERT_TRUE(server.wait_for_start_up()) << server.output() << server.errors();
		EXPECT_EQ(
		    status_of("/proc/" + std::to_string(server.pid()) + "/status").at("Seccomp"),
		    "0");
		Sender sender;
		ASSERT_TRUE(sender.send("abc"));
		ASSERT_TRUE(server.wait_for_output(start_up.size() + 3)) << server.output();
		EXPECT_EQ(describe(server.stop(SIGTERM)), killed_by(SIGTERM));
		EXPECT_EQ(server.output(), start_up + "abc");
	} else {
		EXPECT_EQ(describe(server.wait_exit()), exited(1));
		EXPECT_EQ(server.output(), std::string(facts::banner));
	}
	EXPECT_EQ(server.errors(), param.expected_errors);
}

INSTANTIATE_TEST_SUITE_P(Errors, FilterLoad,
                         testing::Values(LoadFailure{"no_system_call", ENOSYS, true, ""},
                                         LoadFailure{"no_filter_mode", EINVAL, true, ""},
                                         LoadFailure{"denied", EACCES, false,
                                                     reported(facts::failure::confining, EACCES)},
                                         LoadFailure{"bad_address", EFAULT, false,
                                                     reported(facts::failure::confining, EFAULT)}),
                         by_name);

} // namespace
