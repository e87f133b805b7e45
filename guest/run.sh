#!/usr/bin/env bash
# The whole test suite in a guest of a Debian release's own kernel and
# libraries, on any architecture of guest/guests.sh's list (amd64 under KVM
# where it works, the others emulated), each test its own process as ctest
# runs them.
#
#   guest/run.sh RELEASE ARCH BUILD_DIR      (as root)
#
# RELEASE is a Debian release (bookworm, trixie); BUILD_DIR holds the suite
# built for it and ARCH (guest/build.sh). qemu boots the release's kernel for
# ARCH with an initramfs of busybox, the release's C library, C++ library,
# libgcc_s and dynamic linker for ARCH, readelf (the hardening tests read the
# binary) and the build's server, preloaded libraries and test binary at the
# paths they were built with. Those are the release's packages, downloaded
# with apt-get download (this machine's apt for its own release, another
# architecture's added to dpkg: `dpkg --add-architecture arm64 && apt-get
# update`; the release's root file system's apt for another, see
# guest/guests.sh) and unpacked into the virtual machines' cache
# (vm/pieces.sh), so nothing is taken from what this machine has installed
# but the build's own GoogleTest, found where it was built. qemu is this
# machine's Debian package, unpacked there too; qemu-system-data holds the
# boards' firmware (riscv64's OpenSBI, ppc64el's SLOF, s390x's bios). The
# guest has no network device: each test makes its own network namespace
# with loopback in it.
#
# Exit status 0 when every test passed or was skipped, 1 when one failed, 2
# for a setup failure or a time-out. When one failed, the kernel's seccomp
# lines (audit: type=1326 ... syscall=N) are shown: a call the filter lacks.
#
# Environment: GUEST_WORK (the initramfs and the log, default BUILD_DIR/guest),
# GUEST_CPUS (2), GUEST_JOBS (tests at once, twice GUEST_CPUS), GUEST_MEMORY
# (MiB, 2048), GUEST_LONG_RUN (datagrams in the long run, 100000: a million
# takes most of an hour under emulation),
# GUEST_FILTER (a GoogleTest filter, all by default), GUEST_REPEAT (runs of
# each test in its process, 1), GUEST_ACCEL (auto, kvm or tcg; only amd64
# has KVM), GUEST_CPU (qemu's -cpu for an emulated guest, else the list's),
# GUEST_TIMEOUT (seconds for the whole run, 1500).
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
usage() { echo "usage: $0 RELEASE ARCH BUILD_DIR" >&2; exit 2; }
(($# == 3)) || usage
release=$1 arch=$2
build=$(cd "$3" && pwd)
work=${GUEST_WORK:-$build/guest}
cpus=${GUEST_CPUS:-2}
# Twice the CPUs: most tests wait on the server more than they compute.
jobs=${GUEST_JOBS:-$((2 * cpus))}
memory=${GUEST_MEMORY:-2048}
long_run=${GUEST_LONG_RUN:-100000}
accel=${GUEST_ACCEL:-auto}
run_timeout=${GUEST_TIMEOUT:-1500}

# shellcheck source=vm/say.sh
. "$here/../vm/say.sh"

[[ $(id -u) == 0 ]] || die "needs root (the tests' network namespaces, in the guest as out of it)"
for file in echo_zer_udp tests/echo_zer_udp_tests tests/libfail_call.so; do
  [[ -e $build/$file ]] || die "no $build/$file: build the suite first (guest/build.sh)"
done
mkdir -p "$work"
work=$(cd "$work" && pwd)
# shellcheck source=vm/pieces.sh
. "$here/../vm/pieces.sh"
guest_arch "$arch"
[[ -n ${GUEST_CPU:-} ]] && board+=(-cpu "$GUEST_CPU")
[[ $arch == "$vm_host_arch" ]] || accel=tcg

# release_apt COMMAND...: apt-get or apt-cache of the guest's release: this
# machine's, or its root's, the cache bound there at its own path.
release_apt() {
  if [[ -n $root ]]; then GUEST_BIND=$vm_cache in_root "$@"; else "$@"; fi
}

# closure ARCH PACKAGE...: the PACKAGEs of ARCH and what they depend on, each once.
closure() {
  local of=$1 package
  shift
  local -A seen=()
  local level=("$@") next
  while ((${#level[@]})); do
    next=()
    for package in "${level[@]}"; do
      [[ -n ${seen[$package]:-} ]] && continue
      seen[$package]=1
      next+=("$package:$of")
    done
    ((${#next[@]})) || break
    printf '%s\n' "${next[@]}"
    mapfile -t level < <(release_apt apt-cache show --no-all-versions "${next[@]}" |
      sed -n 's/^\(Pre-\)\?Depends: //p' | tr ',' '\n' |
      sed 's/|.*//; s/(.*//; s/[[:space:]]//g; s/:any$//' | grep . | sort -u)
  done
}

# fetch DIR PACKAGE...: the PACKAGEs' .debs into DIR, but those already
# there; where the archive lacks a PACKAGE's newest version (a mirror behind
# the package lists), an older one; 1 when one is not to be had at all.
fetch() {
  local dir=$1 package missing=() version status=0
  shift
  mkdir -p "$dir"
  for package in "$@"; do
    compgen -G "$dir/${package%%:*}_*.deb" >/dev/null || missing+=("$package")
  done
  ((${#missing[@]})) || return 0
  say "downloading for $release: ${missing[*]}"
  # shellcheck disable=SC2016 # expanded by that shell
  get() { release_apt sh -c 'cd "$0" && timeout 600 apt-get download -qq "$@" 2>&1 |
    grep -v "^W: Download is performed unsandboxed" || true' "$dir" "$@"; }
  get "${missing[@]}"
  for package in "${missing[@]}"; do
    compgen -G "$dir/${package%%:*}_*.deb" >/dev/null && continue
    while read -r version; do
      get "$package=$version"
      compgen -G "$dir/${package%%:*}_*.deb" >/dev/null && break
    done < <(release_apt apt-cache madison "$package" | awk '{ print $3 }' | tail -n +2)
    compgen -G "$dir/${package%%:*}_*.deb" >/dev/null || { say "$package: not to be had from the archive"; status=1; }
  done
  return $status
}

# Sets qemu, vmlinuz, kernel_version, busybox, tools (a tree holding readelf,
# the C and C++ libraries and the dynamic linker) and library_dirs.
pieces() {
  guest_root "$release"
  lock_cache
  # qemu-system-x86 brings the libraries, TCG and firmware of every qemu here.
  vm_pieces amd64
  local host_busybox=$kernel_tree/bin/busybox
  if [[ -z $root ]] && ! dpkg --print-foreign-architectures | grep -qx "$arch" && [[ $arch != "$vm_host_arch" ]]; then
    die "dpkg has no $arch: dpkg --add-architecture $arch && apt-get update"
  fi
  local tree=$vm_cache/guest-$release-$arch guest_debs=$vm_cache/guest-$release/debs
  if [[ ! -e $tree/.done ]]; then
    # The kernel linux-image-FLAVOUR depends on; where the archive lacks it,
    # the newest other kernel of that flavour it has.
    local kernel kernels packages flavour=${kernel_meta#linux-image-}
    mapfile -t kernels < <({
      release_apt apt-cache show "$kernel_meta:$kernel_arch" |
        sed -n 's/^Depends: .*\(linux-image-[0-9][^ ,:]*\).*$/\1/p'
      release_apt apt-cache search --names-only "^linux-image-[0-9].*-$flavour\$" | cut -d ' ' -f 1 |
        grep -v -e -cloud- -e -rt- | sort -V -r
    } | awk '!seen[$0]++')
    ((${#kernels[@]})) || die "no kernel package behind $kernel_meta:$kernel_arch in $release"
    for kernel in "${kernels[@]}" ''; do
      [[ -n $kernel ]] || die "none of ${kernels[*]} ($kernel_arch) could be downloaded"
      fetch "$guest_debs-$kernel_arch" "$kernel:$kernel_arch" && break
    done
    mapfile -t packages < <(closure "$arch" busybox-static "binutils-${triplet//_/-}" libc6 libstdc++6 libgcc-s1)
    # What the archive lacks is looked for below, or the guest goes without it.
    fetch "$guest_debs-$arch" "${packages[@]}" || true
    compgen -G "$guest_debs-$arch/busybox-static_*.deb" >/dev/null || die "no busybox-static:$arch in $release"
    rm -rf "$tree" && mkdir -p "$tree"
    # The kernel alone: the initramfs holds no module.
    mkdir -p "$tree/kernel"
    dpkg-deb --fsys-tarfile "$(compgen -G "$guest_debs-$kernel_arch/${kernel}_*.deb")" |
      tar -x -C "$tree/kernel" --wildcards './boot/vmlinu*'
    local package deb
    for package in "${packages[@]}"; do
      deb=$(compgen -G "$guest_debs-$arch/${package%%:*}_*.deb") && dpkg-deb -x "$deb" "$tree/tools"
    done
    printf '%s\n' "$kernel" "${packages[@]}" >"$tree/.done"
  fi
  # vm_pieces unpacked qemu-system-x86; another qemu goes beside it.
  local qemu_tree=$vm_cache/qemu
  if [[ ! -e $qemu_tree/usr/bin/$qemu_binary ]]; then
    qemu_tree=$vm_cache/$qemu_package
    if [[ ! -e $qemu_tree/.done ]]; then
      download "$qemu_package"
      rm -rf "$qemu_tree" && unpack "$qemu_tree" "$qemu_package" && touch "$qemu_tree/.done"
    fi
  fi
  qemu=("$qemu_tree/usr/bin/$qemu_binary" -L "$vm_cache/qemu/usr/share/qemu")
  [[ $arch == amd64 ]] && qemu+=(-L "$vm_cache/qemu/usr/share/seabios")
  "${qemu[0]}" --version >/dev/null 2>&1 || {
    ldd "${qemu[0]}" | grep 'not found' >&2 || true
    die "the unpacked $qemu_binary does not run"
  }
  vmlinuz=$(compgen -G "$tree/kernel/boot/vmlinu[xz]-*" | head -n 1)
  [[ -n $vmlinuz ]] || die "no kernel in $(head -n 1 "$tree/.done")"
  kernel_version=${vmlinuz##*/vmlinu?-}
  busybox=$tree/tools/bin/busybox
  [[ -e $busybox ]] || busybox=$tree/tools/usr/bin/busybox
  tools=$tree/tools
  # The release's packages of ARCH. Where the archive lacks one (this
  # machine's mirror has no libc6 of ppc64el and s390x), the same library of
  # the release's cross packages in its root, which the build linked with.
  library_dirs=("$tools/lib/$triplet" "$tools/usr/lib/$triplet")
  [[ -n $root ]] && library_dirs+=("$root/usr/$triplet/lib")
  cpio=("$host_busybox" cpio)
  unlock_cache
}

# FILE: into the initramfs at the same path, with every library it needs.
declare -A copied=()
with_libraries() { # FILE [PATH IN THE TREE]
  local file=$1 at=${2:-$1} library dir found
  [[ -n ${copied[$at]:-} ]] && return 0
  copied[$at]=1
  [[ -n $root && $file == "$root/usr/$triplet/"* ]] && say "${file##*/} from the cross packages: $file"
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

# all_found FILE: 0 when FILE is there and every library it needs, theirs
# too, is in library_dirs.
all_found() {
  [[ -e $1 ]] || return 1
  local library dir found
  while read -r library; do
    found=
    for dir in "${library_dirs[@]}"; do
      if [[ -e $dir/$library ]]; then found=$dir/$library; break; fi
    done
    [[ -n $found ]] && all_found "$found" || return 1
  done < <(readelf -d "$1" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p')
}

# machine FILE: the machine, class and floating point ABI an ELF file is for.
machine() { readelf -h "$1" | sed -n 's/^ *\(Class\|Machine\): *//p; s/^ *Flags:.*\(hard-float\|soft-float\).*/\1/p' | paste -s -d ' '; }

prepare() {
  pieces
  [[ $(machine "$build/echo_zer_udp") == "$(machine "$busybox")" ]] ||
    die "$build/echo_zer_udp is built for $(machine "$build/echo_zer_udp"), not $arch ($(machine "$busybox"))"
  initramfs=$work/initramfs
  rm -rf "$initramfs" && mkdir -p "$initramfs/bin" "$initramfs/usr/bin" "$initramfs/lib"
  cp "$busybox" "$initramfs/bin/busybox"
  cp "$here/init" "$initramfs/init" && chmod 755 "$initramfs/init"
  # The dynamic linker's own search path, under merged /usr.
  ln -s "../usr/lib/$triplet" "$initramfs/lib/$triplet"
  [[ $arch == amd64 ]] && ln -s lib "$initramfs/lib64"
  if all_found "$tools/usr/bin/$triplet-readelf"; then
    with_libraries "$tools/usr/bin/$triplet-readelf" /usr/bin/readelf
  else
    say "no readelf in the guest (the archive lacks what it loads): the hardening tests skip there"
  fi
  local file
  for file in echo_zer_udp tests/echo_zer_udp_tests tests/libfail_call.so tests/libforbidden_call.so \
    compile_commands.json; do
    [[ -e $build/$file ]] || continue
    if [[ $file == *.json ]]; then mkdir -p "$initramfs$build" && cp "$build/$file" "$initramfs$build/$file"
    else with_libraries "$build/$file"; fi
  done
  (cd "$initramfs" && find . | LC_ALL=C sort | "${cpio[@]}" -o -H newc 2>/dev/null) |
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
  append+=" guest.jobs=$jobs guest.long_run=$long_run"
  [[ -n ${GUEST_FILTER:-} ]] && append+=" guest.filter=$GUEST_FILTER"
  [[ -n ${GUEST_REPEAT:-} ]] && append+=" guest.repeat=$GUEST_REPEAT"
  local machine=(-accel "tcg,thread=multi" "${board[@]}")
  [[ $1 == kvm ]] && machine=(-accel kvm -cpu host)
  "${qemu[@]}" -nodefaults -no-user-config -display none -no-reboot "${machine[@]}" \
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
grep -a '^GUEST \(log\|audit\) ' "$log" | cut -d ' ' -f 2- || true
grep -a '^GUEST test \(failed\|skipped\)' "$log" | cut -c 12- || true
summary=$(grep -a -m 1 '^GUEST done' "$log")
say "$release $arch ($ran): ${summary#GUEST done }; the slowest: $(grep -a '^GUEST test ' "$log" |
  sort -t ' ' -k 5 -n -r | head -n 3 | awk '{ printf "%s%s %s", (NR > 1 ? ", " : ""), $4, $5 }')"
[[ $summary == *" failed=0 "* ]] || exit 1
