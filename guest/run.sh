#!/usr/bin/env bash
# The whole test suite in a guest of a Debian 12 kernel: amd64, or arm64
# under emulation, each test its own process as ctest runs them.
#
#   guest/run.sh amd64|arm64 BUILD_DIR      (as root)
#
# BUILD_DIR holds the suite built for that architecture (for arm64, with
# guest/aarch64-linux-gnu.cmake). qemu boots Debian's kernel with an initramfs
# of busybox, the target's C and C++ libraries, readelf (the hardening tests
# read the binary) and the build's server, preloaded libraries and test
# binary at the paths they were built with. The guest has no network device:
# each test makes its own network namespace with loopback in it. The kernel,
# qemu, busybox and the arm64 pieces are Debian's packages, downloaded with
# apt-get download and unpacked into the cache interop/ uses (see
# interop/pieces.sh); arm64's need the architecture added to dpkg
# (`dpkg --add-architecture arm64`, `apt-get update`). The amd64 guest's
# libraries are this machine's, so it must be Debian 12 too.
#
# Exit status 0 when every test passed or was skipped, 1 when one failed, 2
# for a setup failure or a time-out.
#
# Environment: GUEST_WORK (the initramfs and the log, default BUILD_DIR/guest),
# GUEST_CPUS (2), GUEST_MEMORY (MiB, 2048), GUEST_LONG_RUN (datagrams in the
# long run, 100000: a million takes most of an hour under emulation),
# GUEST_FILTER (a GoogleTest filter, all by default), GUEST_REPEAT (runs of
# each test in its process, 1), GUEST_ACCEL (auto, kvm
# or tcg; arm64 is always tcg), GUEST_CPU (arm64's model, cortex-a57),
# GUEST_TIMEOUT (seconds for the whole run, 1500).
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
usage() { echo "usage: $0 amd64|arm64 BUILD_DIR" >&2; exit 2; }
(($# == 2)) || usage
arch=$1
[[ $arch == amd64 || $arch == arm64 ]] || usage
build=$(cd "$2" && pwd)
work=${GUEST_WORK:-$build/guest}
cpus=${GUEST_CPUS:-2}
memory=${GUEST_MEMORY:-2048}
long_run=${GUEST_LONG_RUN:-100000}
accel=${GUEST_ACCEL:-auto}
[[ $arch == arm64 ]] && accel=tcg
run_timeout=${GUEST_TIMEOUT:-1500}

started=${EPOCHREALTIME/[.,]/}
elapsed() { local us=$((${EPOCHREALTIME/[.,]/} - started)); printf '%d.%d' $((us / 1000000)) $((us / 100000 % 10)); }
say() { printf '[%6ss] %s\n' "$(elapsed)" "$*"; }
die() { say "FAILED: $*" >&2; exit 2; }

[[ $(id -u) == 0 ]] || die "needs root (the tests' network namespaces, in the guest as out of it)"
for file in echo_zer_udp tests/echo_zer_udp_tests tests/libfail_call.so; do
  [[ -e $build/$file ]] || die "no $build/$file: build the suite first"
done
mkdir -p "$work"
work=$(cd "$work" && pwd)
# shellcheck source=interop/pieces.sh
. "$here/../interop/pieces.sh"

case $arch in
amd64) triplet=x86_64-linux-gnu console=ttyS0 ;;
arm64) triplet=aarch64-linux-gnu console=ttyAMA0 ;;
esac
readelf -h "$build/echo_zer_udp" | grep -q "Machine: *$([[ $arch == amd64 ]] && echo 'Advanced Micro Devices X86-64' || echo AArch64)" ||
  die "$build/echo_zer_udp is not built for $arch"

# arm64's packages, in a folder of their own: the same names as amd64's.
arm64_debs=$vm_cache/debs-arm64
download_arm64() { # PACKAGE...
  local package missing=()
  mkdir -p "$arm64_debs"
  for package in "$@"; do
    compgen -G "$arm64_debs/${package%:*}_*.deb" >/dev/null || missing+=("$package")
  done
  ((${#missing[@]})) || return 0
  say "downloading ${missing[*]}"
  (cd "$arm64_debs" && timeout 600 apt-get download -qq "${missing[@]}" 2>&1 | grep -v '^W: Download is performed unsandboxed' || true)
  for package in "${missing[@]}"; do
    compgen -G "$arm64_debs/${package%:*}_*.deb" >/dev/null || die "apt-get download $package failed"
  done
}
unpack_arm64() { # DIR PACKAGE...
  local dir=$1 package
  shift
  mkdir -p "$dir"
  for package in "$@"; do dpkg-deb -x "$(compgen -G "$arm64_debs/${package%:*}_*.deb" | head -n 1)" "$dir"; done
}

# Sets qemu, vmlinuz, busybox, tools (a tree holding readelf and its libraries)
# and library_dirs for the architecture.
pieces() {
  lock_cache
  vm_pieces
  library_dirs=("/lib/$triplet" "/usr/lib/$triplet")
  if [[ $arch == amd64 ]]; then
    busybox=$kernel_tree/bin/busybox
    tools=/
    unlock_cache
    return
  fi
  dpkg --print-foreign-architectures | grep -qx arm64 ||
    die "dpkg has no arm64: dpkg --add-architecture arm64 && apt-get update"
  local kernel
  kernel=$(apt-cache depends linux-image-arm64:arm64 | sed -n 's/^ *Depends: \(linux-image-[0-9][^ ]*\)$/\1/p' | head -n 1)
  [[ -n $kernel ]] || die "no kernel package behind linux-image-arm64:arm64 (apt-get update?)"
  # qemu-system-arm's libraries are among those qemu-system-x86 brought.
  download qemu-system-arm
  # readelf and what it loads: the binutils package of the target's own.
  local tool_packages=(busybox-static:arm64 binutils-aarch64-linux-gnu:arm64 libbinutils:arm64
    libctf-nobfd0:arm64 zlib1g:arm64 libzstd1:arm64)
  download_arm64 "$kernel" "${tool_packages[@]}"
  local tree=$vm_cache/arm64
  if [[ ! -e $tree/.done-$kernel ]]; then
    rm -rf "$tree" && unpack "$tree/qemu" qemu-system-arm &&
      unpack_arm64 "$tree/kernel" "$kernel" && unpack_arm64 "$tree/tools" "${tool_packages[@]}" &&
      touch "$tree/.done-$kernel"
  fi
  qemu=("$tree/qemu/usr/bin/qemu-system-aarch64" -L "$vm_cache/qemu/usr/share/qemu")
  "${qemu[0]}" --version >/dev/null 2>&1 || {
    ldd "${qemu[0]}" | grep 'not found' >&2 || true
    die "the unpacked qemu-system-aarch64 does not run"
  }
  vmlinuz=$(compgen -G "$tree/kernel/boot/vmlinuz-*" | head -n 1)
  [[ -n $vmlinuz ]] || die "no kernel in $kernel"
  kernel_version=${vmlinuz##*/vmlinuz-}
  busybox=$tree/tools/bin/busybox
  tools=$tree/tools
  library_dirs+=("$tools/lib/$triplet" "$tools/usr/lib/$triplet")
  unlock_cache
}

# FILE: into the initramfs at the same path, with every library it needs.
declare -A copied=()
with_libraries() { # FILE [PATH IN THE TREE]
  local file=$1 at=${2:-$1} library dir found
  [[ -n ${copied[$at]:-} ]] && return 0
  copied[$at]=1
  mkdir -p "$initramfs/$(dirname "$at")"
  cp -L "$file" "$initramfs/$at"
  local interpreter
  interpreter=$(readelf -l "$file" 2>/dev/null | sed -n 's/.*Requesting program interpreter: \(.*\)]/\1/p')
  if [[ -n $interpreter && -z ${copied[$interpreter]:-} ]]; then
    for dir in "${library_dirs[@]}"; do
      if [[ -e $dir/${interpreter##*/} ]]; then with_libraries "$dir/${interpreter##*/}" "$interpreter"; break; fi
    done
  fi
  while read -r library; do
    found=
    for dir in "${library_dirs[@]}"; do
      if [[ -e $dir/$library ]]; then found=$dir/$library; break; fi
    done
    [[ -n $found ]] || die "$file needs $library, found in none of ${library_dirs[*]}"
    with_libraries "$found" "/usr/lib/$triplet/$library"
  done < <(readelf -d "$file" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p')
}

prepare() {
  pieces
  initramfs=$work/initramfs
  rm -rf "$initramfs" && mkdir -p "$initramfs/bin" "$initramfs/usr/bin" "$initramfs/lib"
  cp "$busybox" "$initramfs/bin/busybox"
  cp "$here/init" "$initramfs/init" && chmod 755 "$initramfs/init"
  # The dynamic linker's own search path, under merged /usr.
  ln -s "../usr/lib/$triplet" "$initramfs/lib/$triplet"
  [[ $arch == amd64 ]] && ln -s lib "$initramfs/lib64"
  with_libraries "$tools/usr/bin/$triplet-readelf" /usr/bin/readelf
  local file
  for file in echo_zer_udp tests/echo_zer_udp_tests tests/libfail_call.so tests/libforbidden_call.so \
    compile_commands.json; do
    [[ -e $build/$file ]] || continue
    if [[ $file == *.json ]]; then mkdir -p "$initramfs$build" && cp "$build/$file" "$initramfs$build/$file"
    else with_libraries "$build/$file"; fi
  done
  (cd "$initramfs" && find . | LC_ALL=C sort | "$kernel_tree/bin/busybox" cpio -o -H newc 2>/dev/null) |
    gzip -1 >"$work/initrd.gz"
  say "kernel $kernel_version, $("${qemu[0]}" --version | head -n 1), initramfs $(du -k "$work/initrd.gz" | cut -f 1) KiB"
}

qemu_pid=
cleanup() {
  [[ -n $qemu_pid ]] || return 0
  kill "$qemu_pid" 2>/dev/null || true
  timeout 5 tail --pid="$qemu_pid" -f /dev/null 2>/dev/null || kill -9 "$qemu_pid" 2>/dev/null || true
  qemu_pid=
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

log=$work/guest.log
# One boot: fails when the guest does not say it is ready in time, or does not finish.
attempt() { # ACCEL
  cleanup
  local append="rdinit=/init console=$console quiet panic=-1 guest.tests=$build/tests/echo_zer_udp_tests"
  append+=" guest.jobs=$cpus guest.long_run=$long_run"
  [[ -n ${GUEST_FILTER:-} ]] && append+=" guest.filter=$GUEST_FILTER"
  [[ -n ${GUEST_REPEAT:-} ]] && append+=" guest.repeat=$GUEST_REPEAT"
  local board=()
  case $arch in
  amd64)
    local cpu=max
    [[ $1 == kvm ]] && cpu=host
    board=(-accel "$1" -cpu "$cpu")
    ;;
  arm64) board=(-M virt -accel "tcg,thread=multi" -cpu "${GUEST_CPU:-cortex-a57}") ;;
  esac
  "${qemu[@]}" -nodefaults -no-user-config -display none -no-reboot "${board[@]}" \
    -smp "$cpus" -m "$memory" -kernel "$vmlinuz" -initrd "$work/initrd.gz" -append "$append" \
    -serial "file:$log" </dev/null >"$work/qemu.log" 2>&1 &
  qemu_pid=$!
  # A guest that hangs under KVM says nothing at all.
  local limit=120
  [[ $1 == kvm ]] && limit=20
  local deadline=$((SECONDS + limit))
  until grep -a -q '^GUEST ready' "$log" 2>/dev/null; do
    kill -0 "$qemu_pid" 2>/dev/null || { cat "$work/qemu.log" >&2; return 1; }
    ((SECONDS < deadline)) || { say "the guest did not come up with $1 within $limit s"; return 1; }
    sleep 0.2
  done
  say "$(grep -a -m 1 '^GUEST ready' "$log")"
  deadline=$((SECONDS + run_timeout))
  local shown=0 lines
  while kill -0 "$qemu_pid" 2>/dev/null; do
    ((SECONDS < deadline)) || die "the suite did not finish within $run_timeout s (GUEST_TIMEOUT)"
    lines=$(grep -a -c '^GUEST test ' "$log" || true)
    if ((lines >= shown + 20)); then say "$lines tests run"; shown=$lines; fi
    sleep 1
  done
  qemu_pid=
  grep -a -q '^GUEST done' "$log" || { tail -n 30 "$log" >&2; die "the guest ended before the suite did"; }
}

prepare
rm -f "$log"
boot_with_accel "$accel" attempt || die "the guest did not run the suite"
grep -a '^GUEST log ' "$log" | cut -c 11- || true
grep -a '^GUEST test \(failed\|skipped\)' "$log" | cut -c 12- || true
summary=$(grep -a -m 1 '^GUEST done' "$log")
say "$arch ($ran): ${summary#GUEST done }; the slowest: $(grep -a '^GUEST test ' "$log" |
  sort -t ' ' -k 5 -n -r | head -n 3 | awk '{ printf "%s%s %s", (NR > 1 ? ", " : ""), $4, $5 }')"
[[ $summary == *" failed=0 "* ]] || exit 1
