# Thin wrapper over CMake: `make run` and `make test` are all a new machine needs.
BUILD_DIR ?= build
CMAKE_ARGS ?=
JOBS ?= $(shell nproc 2>/dev/null || echo 2)
# Tests at once in make test; most wait on the server more than they compute.
TEST_JOBS ?= $(JOBS)
# cmake --build runs make again; its "Entering directory" lines say nothing here.
MAKEFLAGS += --no-print-directory

# Only `make test` insists on GoogleTest; everything else builds without it.
CONFIGURE = cmake -S . -B $(BUILD_DIR)
OPTIONAL_TESTS = -DECHO_ZER_UDP_REQUIRE_TESTS=OFF $(CMAKE_ARGS)
REQUIRED_TESTS = -DECHO_ZER_UDP_REQUIRE_TESTS=ON $(CMAKE_ARGS)

.PHONY: all build server run test fuzz bench bench-quick lint package install uninstall clean \
	guest-test-amd64 guest-test-arm64

all: build

build:
	$(CONFIGURE) $(OPTIONAL_TESTS)
	cmake --build $(BUILD_DIR) -j $(JOBS)

# The server alone, without the tests and the benchmark: seconds, not a minute.
server:
	$(CONFIGURE) $(OPTIONAL_TESTS)
	cmake --build $(BUILD_DIR) -j $(JOBS) --target echo_zer_udp

# Ctrl-C is how the server stops, not a failure: the shell outlives the
# server (trap) and ends well. Where the shell's job control hands the
# terminal to the server (dash, Debian's sh; not bash), make never sees the
# Ctrl-C and ends with status 0 too.
# CMake's configure says what it found only when it fails: its output, the
# same every time, would stand between make run and the banner.
CONFIGURE_LOG = $(BUILD_DIR)/configure.log
run:
	@mkdir -p $(BUILD_DIR) && $(CONFIGURE) $(OPTIONAL_TESTS) >$(CONFIGURE_LOG) 2>&1 || \
		{ cat $(CONFIGURE_LOG); echo "make run: cmake failed: its output above"; exit 1; }
	@cmake --build $(BUILD_DIR) -j $(JOBS) --target echo_zer_udp
	@trap : INT; if [ -t 0 ] && [ -z "$${BASH_VERSION-}" ]; then set -m; fi; \
	$(BUILD_DIR)/echo_zer_udp; status=$$?; \
	case $$status in 130 | 143) printf "\\necho_zer_udp stopped\\n" ;; *) exit $$status ;; esac

# ctest says only "***Skipped"; each skipped test's reason, as GoogleTest
# printed it, is shown after the run from ctest's log.
test:
	$(CONFIGURE) $(REQUIRED_TESTS)
	cmake --build $(BUILD_DIR) -j $(JOBS)
	@status=0; ctest --test-dir $(BUILD_DIR) --output-on-failure --no-tests=error -j $(TEST_JOBS) || status=$$?; \
	awk '/^[0-9]+\/[0-9]+ Test: / { name = $$3 } / Skipped$$/ { why = 1; next } \
		why && /^\[  SKIPPED \]/ { why = 0; next } why && NF { print "skipped: " name ": " $$0 }' \
		$(BUILD_DIR)/Testing/Temporary/LastTest.log 2>/dev/null; \
	exit $$status

# What a server is handed at start, under libFuzzer (tests/fuzz/README.md):
# a clang++ build of its own, each target FUZZ_SECONDS on a copy of its
# seeds there, so that a run grows nothing in the tree. A crash, a leak or a
# sanitizer's report fails the target, its input kept beside the log. Each
# run's lines go to its log, only its figures (or its report) shown. The
# kept seeds must still be what their program makes of today's layout.
FUZZ_BUILD_DIR ?= build-fuzz
FUZZ_SECONDS ?= 30
FUZZ_WORK = $(FUZZ_BUILD_DIR)/fuzz
fuzz:
	@mkdir -p $(FUZZ_BUILD_DIR) && cmake -S . -B $(FUZZ_BUILD_DIR) -DCMAKE_CXX_COMPILER=clang++ \
		-DCMAKE_BUILD_TYPE=RelWithDebInfo -DECHO_ZER_UDP_FUZZ=ON -DBUILD_TESTING=OFF \
		-DECHO_ZER_UDP_BENCH=OFF $(CMAKE_ARGS) >$(FUZZ_BUILD_DIR)/configure.log 2>&1 || \
		{ cat $(FUZZ_BUILD_DIR)/configure.log; echo "make fuzz: cmake failed: its output above"; exit 1; }
	cmake --build $(FUZZ_BUILD_DIR) -j $(JOBS) --target fuzz_kept fuzz_listen fuzz_kept_seeds
	@rm -rf $(FUZZ_WORK) && mkdir -p $(FUZZ_WORK)/seeds-made && \
		$(FUZZ_BUILD_DIR)/tests/fuzz/fuzz_kept_seeds $(FUZZ_WORK)/seeds-made && \
		diff -r tests/fuzz/corpus/kept $(FUZZ_WORK)/seeds-made >/dev/null || \
		{ echo "make fuzz: tests/fuzz/corpus/kept is not what fuzz_kept_seeds makes now: make the seeds again (tests/fuzz/README.md)"; exit 1; }
	@failed=; for name in kept listen; do \
		work=$(FUZZ_WORK)/$$name; log=$(FUZZ_WORK)/$$name.log; \
		mkdir -p $$work/corpus && cp tests/fuzz/corpus/$$name/* $$work/corpus/; \
		echo "fuzz_$$name: $(FUZZ_SECONDS) s from tests/fuzz/corpus/$$name, its output in $$log"; \
		status=0; $(FUZZ_BUILD_DIR)/tests/fuzz/fuzz_$$name -max_total_time=$(FUZZ_SECONDS) -timeout=10 \
			-print_final_stats=1 -print_pcs=0 -artifact_prefix=$$work/ $$work/corpus >$$log 2>&1 || \
			status=$$?; \
		if [ $$status = 0 ]; then \
			grep -E '^#[0-9]+[[:space:]]+DONE|^Done|^stat::' $$log; \
		else \
			sed -n '/^fuzz_[a-z]*: \|==[0-9]*== *ERROR\|: runtime error: /,$$p' $$log | head -n 80; \
			echo "fuzz_$$name failed, status $$status: its input in $$work/, its output in $$log"; \
			failed="$$failed fuzz_$$name"; \
		fi; \
	done; \
	test -z "$$failed" || { echo "make fuzz: failed:$$failed"; exit 1; }

# Floods, stalls, busy CPUs and restarts (bench/README.md says how long; less
# without socat, whose rounds are then left out); the tables and the
# pictures land in $(BUILD_DIR)/bench-results.
bench: build
	./$(BUILD_DIR)/bench/echo_zer_udp_bench --out $(BUILD_DIR)/bench-results

# Small counts at a slow pace: checks that the benchmark counts right.
bench-quick: build
	./$(BUILD_DIR)/bench/echo_zer_udp_bench --quick --out $(BUILD_DIR)/bench-quick

# The Debian package, built from a copy of the tree so that dpkg-buildpackage
# leaves nothing outside $(BUILD_DIR); the .deb lands in $(BUILD_DIR)/package.
# PACKAGE_ARCH=armhf (say) cross-builds that architecture's, without its
# tests, with Debian's crossbuild-essential-armhf.
PACKAGE_TREE = $(BUILD_DIR)/package/echo-zer-udp
PACKAGE_ARCH ?=
PACKAGE_CROSS = -a$(PACKAGE_ARCH) -Pcross,nocheck
package:
	rm -rf $(BUILD_DIR)/package && mkdir -p $(PACKAGE_TREE)
	tar --exclude='./build*' --exclude=./.git -cf - . | tar -xf - -C $(PACKAGE_TREE)
	cd $(PACKAGE_TREE) && dpkg-buildpackage -us -uc -b \
		$(if $(PACKAGE_ARCH),$(PACKAGE_CROSS))
	ls $(BUILD_DIR)/package/*.deb

# What `make server` built, under PREFIX inside DESTDIR (both make variables).
# CMake's install_manifest.txt leaves DESTDIR out, is rewritten by each
# install and lives in the build tree, so every install adds its files,
# DESTDIR included, to INSTALLED, at the top of the source tree where
# `make clean` does not reach, and `make uninstall` removes exactly those.
# The directories the install makes are recorded too, with a trailing /:
# found by a first install into an empty stage, those of its directories
# that are not there yet. Installing builds nothing: a build run by
# `sudo make install` would leave files in the build tree that only root
# can replace.
PREFIX ?= /usr/local
STAGE = $(if $(DESTDIR),$(abspath $(DESTDIR)))
INSTALLED = installed.txt
install:
	@test -x $(BUILD_DIR)/echo_zer_udp || \
		{ echo "make install: nothing built in $(BUILD_DIR): run make server first"; exit 1; }
	@trial=$$(mktemp -d) && trap 'rm -rf "$$trial"' EXIT && \
		DESTDIR="$$trial" cmake --install $(BUILD_DIR) --prefix '$(PREFIX)' >/dev/null && \
		(cd "$$trial" && find . -mindepth 1 -type d) | sed 's|^\.||' | \
		while IFS= read -r dir; do \
			[ -d '$(STAGE)'"$$dir" ] || printf '%s/\n' '$(STAGE)'"$$dir"; \
		done >$(BUILD_DIR)/install_dirs.txt
	DESTDIR='$(STAGE)' cmake --install $(BUILD_DIR) --prefix '$(PREFIX)'
	@# The manifest's last line has no line break; awk gives every line one.
	@STAGE='$(STAGE)' awk '{ print ENVIRON["STAGE"] $$0 }' \
		$(BUILD_DIR)/install_manifest.txt >>$(INSTALLED)
	@cat $(BUILD_DIR)/install_dirs.txt >>$(INSTALLED)

# A recorded file that is missing or cannot be removed is named and fails the
# run; those that could not be removed stay recorded for the next try. Then
# the recorded directories, deepest first, where they are left empty.
uninstall:
	@test -s $(INSTALLED) || { echo "$(INSTALLED): no install recorded"; exit 1; }
	@sort -u $(INSTALLED) | grep -v '/$$' | { status=0; while IFS= read -r file; do \
		if [ ! -e "$$file" ] && [ ! -L "$$file" ]; then \
			echo "make uninstall: $$file: not there, not removed" >&2; status=1; \
		elif ! rm -fv -- "$$file"; then \
			printf '%s\n' "$$file" >&3; status=1; \
		fi; \
	done; exit $$status; } 3>$(INSTALLED).left; status=$$?; \
	sort -ru $(INSTALLED) | grep '/$$' | while IFS= read -r dir; do \
		if rmdir -- "$$dir" 2>/dev/null; then echo "removed directory '$$dir'"; \
		elif [ -d "$$dir" ]; then printf '%s\n' "$$dir" >>$(INSTALLED).left; fi; \
	done; \
	if [ -s $(INSTALLED).left ]; then \
		mv $(INSTALLED).left $(INSTALLED); \
		echo "make uninstall: what is still there stays in $(INSTALLED)" >&2; \
	else \
		rm -f $(INSTALLED) $(INSTALLED).left; \
	fi; \
	exit $$status

MARKDOWN = $(wildcard *.md docs/*.md bench/*.md)
SOURCES = $(wildcard src/*.cpp tests/*.cpp tests/*.hpp bench/*.cpp bench/*.hpp support/*.cpp support/*.hpp)
# The headers are checked through the sources that include them, and the fuzz
# targets, built by clang alone with flags of their own, by make fuzz: both
# formatted all the same.
FORMATTED = $(SOURCES) $(wildcard src/*.hpp tests/fuzz/*.cpp tests/fuzz/*.hpp)
SCRIPTS = .ci/run debian/postrm debian/tests/server debian/tests/units $(wildcard checks/*.sh guest/*.sh vm/*.sh interop/*.sh system/*.sh collect/*.sh) \
	guest/init interop/guest-init

# Formatting, clang-tidy, cppcheck, the scripts and the documents' links, all
# clean or failing, each named as it starts: clang-tidy counts the warnings
# it filtered out of system headers on every file, so its output is shown
# only when it fails.
lint: build
	@echo "lint: clang-format on $(words $(FORMATTED)) files"
	@clang-format --dry-run -Werror $(FORMATTED)
	@echo "lint: clang-tidy on $(words $(filter %.cpp,$(SOURCES))) files, $(JOBS) at a time (the longest part)"
	@echo $(filter %.cpp,$(SOURCES)) | xargs -n 1 -P $(JOBS) sh -c \
		'out=$$(clang-tidy -p $(BUILD_DIR) --quiet "$$0" 2>&1) || { printf "%s\n" "$$out"; exit 1; }'
	@echo "lint: cppcheck on $(BUILD_DIR)/compile_commands.json"
	@cppcheck --project=$(BUILD_DIR)/compile_commands.json --library=googletest \
		--enable=warning,style,performance,portability --inline-suppr \
		--suppressions-list=.cppcheck-suppressions --error-exitcode=1 --quiet
	@echo "lint: shellcheck on $(words $(SCRIPTS)) scripts"
	@shellcheck $(SCRIPTS)
	@echo "lint: the architectures of guest/guests.sh, wherever they are listed"
	@bash guest/check-arches.sh
	@echo "lint: the man page's facts against the units, the tunables and the texts"
	@perl man/check-facts.pl
	@echo "lint: links and anchors in $(words $(MARKDOWN)) Markdown files"
	@perl docs/check_links.pl $(MARKDOWN)
	@echo "lint: passed (clang-format, clang-tidy, cppcheck, shellcheck, architectures, man page, links)"

# The build tree only: the install record stays, so `make uninstall` still works.
clean:
	rm -rf $(BUILD_DIR)
	@test ! -s $(INSTALLED) || echo "kept $(INSTALLED), for make uninstall"

# The virtual machines' pieces that interop and system-test download and
# unpack (Debian's kernel, qemu, a Debian root file system) live in one cache
# outside the build tree, so `make clean` leaves them; this empties it.
VM_CACHE = $(or $(ECHO_ZER_UDP_CACHE),$(or $(XDG_CACHE_HOME),$(HOME)/.cache)/echo_zer_udp)
.PHONY: clean-cache
clean-cache:
	rm -rf '$(VM_CACHE)'

# A Debian kernel's netconsole, booted in qemu inside a network namespace made
# for the run, sending to the server; checked record by record (root; the
# kernel, qemu and busybox from Debian's packages, kept in $(VM_CACHE)).
.PHONY: interop
interop: server
	INTEROP_WORK=$(BUILD_DIR)/interop interop/run.sh $(BUILD_DIR)/echo_zer_udp

# The package under systemd as PID 1, in qemu, with its journal: a root of
# each RELEASE (trixie, Debian 13; bookworm, Debian 12; both by default) made
# with mmdebstrap and booted on that release's kernel, the release's own .deb
# installed in each, the units tried as the README says (root; the pieces
# kept in $(VM_CACHE), each run's logs in $(BUILD_DIR)/system/RELEASE). Every
# release runs, and the target fails if one did. Each release's package is
# built first: this machine's own with make package, another's in its root
# (checks/package-on.sh); each build, some two thousand lines, goes to a log
# of its own, shown only when it fails. PACKAGES_BUILT=yes takes the .debs
# already there instead, as CI built them a step before.
.PHONY: system-test
RELEASE ?= trixie bookworm
PACKAGES_BUILT ?=
system-test:
	@mkdir -p $(BUILD_DIR)/system
	@host=$$(. /etc/os-release && echo "$$VERSION_CODENAME"); \
	failed=; for release in $(RELEASE); do \
		log=$(BUILD_DIR)/system/package-$$release.log; \
		if [ "$$release" = "$$host" ]; then \
			packages=$(BUILD_DIR)/package build="$(MAKE) package BUILD_DIR=$(BUILD_DIR)"; \
		else \
			packages=build/package-$$release build="checks/package-on.sh $$release"; \
		fi; \
		if [ "$(PACKAGES_BUILT)" = yes ]; then \
			echo "the $$release package already built: $$(cd $$packages && echo *.deb)"; \
		else \
			echo "$$build: the $$release package and its tests, the output in $$log"; \
			$$build >$$log 2>&1 || { cat $$log; echo "$$build failed: its output above"; failed="$$failed $$release"; continue; }; \
		fi; \
		echo "system/run.sh $$packages $$release"; \
		SYSTEM_WORK=$(BUILD_DIR)/system/$$release system/run.sh $$packages $$release || \
			failed="$$failed $$release"; \
	done; \
	test -z "$$failed" || { echo "make system-test: failed on$$failed"; exit 1; }

# Many segments, one journal: two console hosts and a collector, Debian 13
# guests on bridges in a network namespace, set up by docs/collect.md's
# recipe and tried through faults (root). The package is Debian 13's own
# build, made in its root unless build/package-trixie/ has it.
.PHONY: collect-test
collect-test:
	@mkdir -p $(BUILD_DIR)/collect
	@ls build/package-trixie/echo-zer-udp_*_$$(dpkg --print-architecture).deb >/dev/null 2>&1 || \
		checks/package-on.sh trixie >$(BUILD_DIR)/collect/package.log 2>&1 || \
		{ cat $(BUILD_DIR)/collect/package.log; echo "checks/package-on.sh trixie failed"; exit 1; }
	COLLECT_WORK=$(BUILD_DIR)/collect collect/run.sh build/package-trixie trixie

# The whole suite in a guest of a Debian release's own kernel and libraries,
# each test its own process, as a user's machine runs it: GUEST=RELEASE-ARCH,
# RELEASE bookworm (Debian 12) or trixie (Debian 13), ARCH one of
# guest/guests.sh's list (amd64, arm64, armhf, armel, riscv64, ppc64el,
# s390x), built for it by guest/build.sh into build-RELEASE-ARCH (root; amd64
# under KVM where it works, the others emulated; the pieces kept in
# $(VM_CACHE), the logs in the build's guest/). GUEST_* variables: see
# guest/run.sh. guest-test-amd64 is Debian 12's amd64 guest with this
# machine's build (BUILD_DIR), guest-test-arm64 Debian 12's arm64 guest with
# the suite cross-built with Debian's g++-aarch64-linux-gnu (its arm64
# libgtest-dev through multiarch).
GUEST ?= trixie-amd64
GUEST_BUILD_DIR ?= build-$(GUEST)
ARM64_BUILD_DIR ?= build-arm64
.PHONY: guest-test
guest-test:
	guest/build.sh $(subst -, ,$(GUEST)) $(GUEST_BUILD_DIR) $(CMAKE_ARGS)
	guest/run.sh $(subst -, ,$(GUEST)) $(GUEST_BUILD_DIR)

guest-test-amd64: build
	guest/run.sh bookworm amd64 $(BUILD_DIR)

guest-test-arm64:
	guest/build.sh bookworm arm64 $(ARM64_BUILD_DIR) $(CMAKE_ARGS)
	guest/run.sh bookworm arm64 $(ARM64_BUILD_DIR)
