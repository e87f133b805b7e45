# Thin wrapper over CMake: `make run` and `make test` are all a new machine needs.
BUILD_DIR ?= build
CMAKE_ARGS ?=
JOBS ?= $(shell nproc 2>/dev/null || echo 2)

.PHONY: all build run test lint clean

all: build

build:
	cmake -S . -B $(BUILD_DIR) $(CMAKE_ARGS)
	cmake --build $(BUILD_DIR) -j $(JOBS)

run: build
	./$(BUILD_DIR)/echo_zer_udp

test: build
	ctest --test-dir $(BUILD_DIR) --output-on-failure -j $(JOBS)

SOURCES = $(wildcard src/*.cpp tests/*.cpp tests/*.hpp bench/*.cpp)

# Formatting, clang-tidy and cppcheck, all clean or failing.
lint: build
	clang-format --dry-run -Werror $(SOURCES)
	echo $(filter %.cpp,$(SOURCES)) | xargs -n 1 -P $(JOBS) clang-tidy -p $(BUILD_DIR) --quiet
	cppcheck --project=$(BUILD_DIR)/compile_commands.json --library=googletest \
		--enable=warning,style,performance,portability --inline-suppr \
		--suppressions-list=.cppcheck-suppressions --error-exitcode=1 --quiet

clean:
	rm -rf $(BUILD_DIR)
