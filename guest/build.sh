#!/usr/bin/env bash
# The suite built for a guest of guest/run.sh: the server, the tests and their
# preloaded libraries, without the benchmark.
#
#   guest/build.sh RELEASE ARCH BUILD_DIR [CMAKE-ARGUMENT...]      (as root)
#   guest/build.sh RELEASE      (the release's root file system alone)
#
# RELEASE is a Debian release (bookworm, trixie), ARCH one of guest/guests.sh's
# list. This machine's own release builds with the machine's g++ (another
# ARCH: its cross g++, and its libgtest-dev:ARCH through multiarch, installed
# here); another release builds inside its root file system (guest/guests.sh),
# the source tree and BUILD_DIR bound there at their own paths, so that the
# paths built into the tests hold in the guest. Another ARCH is cross-built
# with guest/cross.cmake. The CMAKE-ARGUMENTs come last (-DCMAKE_CXX_FLAGS=...,
# -DECHO_ZER_UDP_CONFINE=...).
set -euo pipefail

top=$(cd "$(dirname "$0")/.." && pwd)
(($# >= 3 || $# == 1)) || { echo "usage: $0 RELEASE [ARCH BUILD_DIR [CMAKE-ARGUMENT...]]" >&2; exit 2; }
release=$1

# shellcheck source=vm/say.sh
. "$top/vm/say.sh"
[[ $(id -u) == 0 ]] || die "needs root (mmdebstrap, chroot)"
# shellcheck source=vm/pieces.sh
. "$top/vm/pieces.sh"
guest_root "$release"
(($# == 1)) && exit 0
arch=$2
guest_arch "$arch"
mkdir -p "$3"
build=$(cd "$3" && pwd)
shift 3

configure=(cmake -S "$top" -B "$build" -DECHO_ZER_UDP_REQUIRE_TESTS=ON -DECHO_ZER_UDP_BENCH=OFF)
[[ $arch == "$vm_host_arch" ]] ||
  configure+=(-DCMAKE_TOOLCHAIN_FILE="$top/guest/cross.cmake" -DCROSS_TRIPLET="$triplet")
configure+=("$@")
if [[ -n $root ]]; then
  say "building for $release $arch in $root"
  GUEST_BIND="$top $build" in_root "${configure[@]}" >"$build/configure.log" ||
    { cat "$build/configure.log"; die "cmake in the $release root failed"; }
  GUEST_BIND="$top $build" in_root cmake --build "$build" -j "$(nproc)"
else
  "${configure[@]}" >"$build/configure.log" || { cat "$build/configure.log"; die "cmake failed"; }
  cmake --build "$build" -j "$(nproc)"
fi
