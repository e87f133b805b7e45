# Thin wrapper over CMake: `make run` and `make test` are all a new machine needs.
BUILD_DIR ?= build
CMAKE_ARGS ?=
JOBS ?= $(shell nproc 2>/dev/null || echo 2)

.PHONY: all build run test bench bench-quick lint package clean

all: build

build:
	cmake -S . -B $(BUILD_DIR) $(CMAKE_ARGS)
	cmake --build $(BUILD_DIR) -j $(JOBS)

run:
	cmake -S . -B $(BUILD_DIR) $(CMAKE_ARGS)
	cmake --build $(BUILD_DIR) -j $(JOBS) --target echo_zer_udp
	./$(BUILD_DIR)/echo_zer_udp

test: build
	ctest --test-dir $(BUILD_DIR) --output-on-failure --no-tests=error -j $(JOBS)

# A few minutes of floods; the table and the picture land in $(BUILD_DIR)/bench-results.
bench: build
	./$(BUILD_DIR)/bench/echo_zer_udp_bench --out $(BUILD_DIR)/bench-results

# Small counts at a slow pace: checks that the benchmark counts right.
bench-quick: build
	./$(BUILD_DIR)/bench/echo_zer_udp_bench --quick --out $(BUILD_DIR)/bench-quick

# The Debian package, built from a copy of the tree so that dpkg-buildpackage
# leaves nothing outside $(BUILD_DIR); the .deb lands in $(BUILD_DIR)/package.
PACKAGE_TREE = $(BUILD_DIR)/package/echo-zer-udp
package:
	rm -rf $(BUILD_DIR)/package && mkdir -p $(PACKAGE_TREE)
	tar --exclude='./build*' --exclude=./.git -cf - . | tar -xf - -C $(PACKAGE_TREE)
	cd $(PACKAGE_TREE) && dpkg-buildpackage -us -uc -b
	ls $(BUILD_DIR)/package/*.deb

SOURCES = $(wildcard src/*.cpp tests/*.cpp tests/*.hpp bench/*.cpp bench/*.hpp support/*.cpp support/*.hpp)

# Formatting, clang-tidy and cppcheck, all clean or failing, and silent when
# clean: clang-tidy counts the warnings it filtered out of system headers on
# every file, so its output is shown only when it fails.
lint: build
	@clang-format --dry-run -Werror $(SOURCES)
	@echo $(filter %.cpp,$(SOURCES)) | xargs -n 1 -P $(JOBS) sh -c \
		'out=$$(clang-tidy -p $(BUILD_DIR) --quiet "$$0" 2>&1) || { printf "%s\n" "$$out"; exit 1; }'
	@cppcheck --project=$(BUILD_DIR)/compile_commands.json --library=googletest \
		--enable=warning,style,performance,portability --inline-suppr \
		--suppressions-list=.cppcheck-suppressions --error-exitcode=1 --quiet

clean:
	rm -rf $(BUILD_DIR)
