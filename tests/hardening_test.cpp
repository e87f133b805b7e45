// The shipped binary keeps the hardening it was built with.
#include "harness.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace
{

std::string command_output(const std::string &command)
{
	std::string text;
	FILE *pipe = popen(command.c_str(), "r");
	if (pipe == nullptr)
		return text;
	std::array<char, 4096> chunk{};
	for (std::size_t got; (got = std::fread(chunk.data(), 1, chunk.size(), pipe)) > 0;)
		text.append(chunk.data(), got);
	pclose(pipe);
	return text;
}

// Headers, segments, dynamic section, imports and the compiler switches
// recorded in the binary.
const std::string &elf()
{
	static const std::string text = command_output(
	    "readelf -W -h -l -d --dyn-syms -p .GCC.command.line '" SERVER_PATH "' 2>&1");
	return text;
}

// A guest whose archive lacked readelf's libraries has none that runs.
bool readelf_runs()
{
	static const bool runs =
	    command_output("readelf --version 2>/dev/null").find("readelf") != std::string::npos;
	return runs;
}

struct Property {
	const char *name;
	const char *pattern; // found in the readelf output when the property holds
};

class Binary : public testing::TestWithParam<Property>
{
};

TEST_P(Binary, Has)
{
	if (!readelf_runs())
		GTEST_SKIP() << "no readelf runs here";
	EXPECT_TRUE(std::regex_search(elf(), std::regex(GetParam().pattern))) << elf();
}

// What each architecture has.
std::vector<Property> properties()
{
	std::vector<Property> list{
	    {"position_independent", R"(Type:\s+DYN[\s\S]*FLAGS_1\).*PIE)"},
	    {"read_only_relocations", R"(\bGNU_RELRO\b)"},
	    {"immediate_binding", R"(\(FLAGS\).*BIND_NOW)"},
	    {"non_executable_stack", R"(GNU_STACK(\s+0x[0-9a-f]+){5}\s+RW\s)"},
	    {"stack_protector", R"(__stack_chk_fail)"}};
#if defined(__x86_64__) || !defined(__clang__)
	// clang has it on x86-64 only.
	list.push_back({"stack_clash_protection", R"(-fstack-clash-protection)"});
#endif
#if defined(__x86_64__)
	list.push_back({"control_flow_protection", R"(-fcf-protection=full)"});
#elif defined(__aarch64__)
	// Pointer authentication and branch target marks.
	list.push_back({"branch_protection", R"(-mbranch-protection=standard)"});
#endif
	return list;
}

INSTANTIATE_TEST_SUITE_P(Hardening, Binary, testing::ValuesIn(properties()), harness::by_name);

// Nothing but the C library is loaded: every other library would be code
// and memory the server does not use (clang, for one, keeps a reference to
// the C++ library's exception support unless exceptions are off; 32-bit
// ARM's 64-bit division is libgcc's, linked in). Where the stack
// protector's guard is not in the thread's control block but a variable of
// the dynamic linker's (arm64, 32-bit ARM, riscv64), the server reads it
// there: that library is loaded in any case.
TEST(Hardening, BinaryNeedsOnlyTheCLibrary)
{
	if (!readelf_runs())
		GTEST_SKIP() << "no readelf runs here";
	std::vector<std::string> expected{"libc.so.6"};
#if defined(__aarch64__)
	expected.emplace_back("ld-linux-aarch64.so.1");
#elif defined(__arm__) && defined(__ARM_PCS_VFP)
	expected.emplace_back("ld-linux-armhf.so.3");
#elif defined(__arm__)
	expected.emplace_back("ld-linux.so.3");
#elif defined(__riscv)
	expected.emplace_back("ld-linux-riscv64-lp64d.so.1");
#endif
	const std::regex needed(R"(\(NEEDED\)\s+Shared library: \[([^\]]+)\])");
	std::vector<std::string> libraries;
	const std::string &text = elf();
	for (auto it = std::sregex_iterator(text.begin(), text.end(), needed);
	     it != std::sregex_iterator(); ++it)
		libraries.push_back((*it)[1]);
	std::sort(libraries.begin(), libraries.end());
	std::sort(expected.begin(), expected.end());
	EXPECT_EQ(libraries, expected);
}

// clang records preprocessor options in the binary; GCC records only those
// that change code generation, so with GCC the compile command stands in.
TEST(Hardening, BinaryHasFortifiedSourceMacro)
{
	if (!readelf_runs())
		GTEST_SKIP() << "no readelf runs here";
	const std::regex fortify(R"(-D\s*_FORTIFY_SOURCE=[23])");
	if (std::regex_search(elf(), fortify))
		return;
	std::ifstream commands(COMPILE_COMMANDS);
	ASSERT_TRUE(commands) << COMPILE_COMMANDS;
	// Every part of the server, not just the file that holds main.
	std::size_t parts = 0;
	for (std::string line; std::getline(commands, line);) {
		if (line.find("\"command\"") != std::string::npos &&
		    line.find("echo_zer_udp.dir/src/") != std::string::npos) {
			EXPECT_TRUE(std::regex_search(line, fortify)) << line;
			++parts;
		}
	}
	if (parts > 0)
		return;
	FAIL() << "no compile command for the server in " COMPILE_COMMANDS;
}

} // namespace
