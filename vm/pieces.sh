# shellcheck shell=bash disable=SC2034 # what these functions set is for the caller
# The virtual machines' shared pieces, sourced by interop/run.sh and
# system/run.sh (bash; after vm/say.sh, for say and die): Debian's kernel and
# qemu for a guest's architecture, the cache that keeps them and its lock, the
# choice of KVM or TCG, and a boot up to the line the guest says once ready.
#
# What they download (apt-get download) and unpack (dpkg-deb -x) is kept in
# one cache outside the build tree, so `make clean` leaves it and the next run
# downloads nothing: ECHO_ZER_UDP_CACHE, else $XDG_CACHE_HOME/echo_zer_udp,
# else ~/.cache/echo_zer_udp. `make clean-cache` empties it. Nothing is
# installed on the machine. A lock on the cache keeps two runs from filling it
# at once; empty it only while no run is going.

# shellcheck source=guest/guests.sh
. "${BASH_SOURCE[0]%/*}/../guest/guests.sh"

vm_cache=${ECHO_ZER_UDP_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/echo_zer_udp}
debs=$vm_cache/debs
# The machine's own architecture, as Debian names it; only its guests get KVM.
vm_host_arch=$(dpkg --print-architecture 2>/dev/null || echo amd64)
# Where the machine's libraries are, as Debian's multiarch folders name them.
vm_host_triplet=$(uname -m)-linux-gnu

deps_of() { # the first of each alternative, without versions
  sed -n 's/^Depends: //p' | tr ',' '\n' | sed 's/|.*//; s/(.*//; s/[[:space:]]//g; s/:any$//' | grep . || true
}

# deb_dir PACKAGE: the folder download keeps PACKAGE's .deb in. PACKAGE is
# NAME, or NAME:ARCH for another architecture's (apt-get download needs that
# architecture added to dpkg): $debs for the machine's own, $vm_cache/debs-ARCH
# for another, so that the same NAME of two architectures stays apart.
deb_dir() {
  local arch=${1#*:}
  if [[ $1 == *:* && $arch != "$vm_host_arch" ]]; then echo "$vm_cache/debs-$arch"; else echo "$debs"; fi
}
deb_of() { compgen -G "$(deb_dir "$1")/${1%%:*}_*.deb" | head -n 1; } # PACKAGE: its .deb, if there

# download PACKAGE...: each PACKAGE (NAME or NAME:ARCH) into its deb_dir,
# unless there already; dies when apt-get does not get one.
download() {
  local package dir missing=()
  for package in "$@"; do
    [[ -n $(deb_of "$package") ]] || missing+=("$package")
  done
  ((${#missing[@]})) || return 0
  say "downloading ${missing[*]}"
  local -A by_dir=()
  for package in "${missing[@]}"; do by_dir[$(deb_dir "$package")]+=" $package"; done
  for dir in "${!by_dir[@]}"; do
    mkdir -p "$dir"
    # shellcheck disable=SC2086 # the names, split on purpose
    (cd "$dir" || exit 0; timeout 600 apt-get download -qq ${by_dir[$dir]} 2>&1 | grep -v '^W: Download is performed unsandboxed' || true)
  done
  for package in "${missing[@]}"; do
    [[ -n $(deb_of "$package") ]] || die "apt-get download $package failed"
  done
}

# unpack DIR PACKAGE...: each downloaded PACKAGE (NAME or NAME:ARCH) unpacked
# into DIR with dpkg-deb -x, as it would be installed under /.
unpack() {
  local dir=$1 package
  shift
  mkdir -p "$dir"
  for package in "$@"; do dpkg-deb -x "$(deb_of "$package")" "$dir"; done
}

# lock_cache: makes the cache, sets vm_cache and debs to its absolute paths and
# holds its lock on descriptor 9 until unlock_cache; dies after 20 minutes of
# another run holding it.
lock_cache() {
  mkdir -p "$vm_cache" "$debs"
  vm_cache=$(cd "$vm_cache" && pwd)
  debs=$vm_cache/debs
  exec 9>"$vm_cache/.lock"
  flock -w 1200 9 || die "another run held $vm_cache/.lock for 20 minutes"
}
unlock_cache() { exec 9>&-; }

# vm_pieces [ARCH]: Debian's kernel and qemu for a guest of ARCH (Debian's
# name, one of guest/guests.sh's whose kernel is its own: amd64, the default,
# arm64, riscv64, ppc64el, s390x), downloaded and unpacked into the cache
# unless there already; between lock_cache and unlock_cache. The kernel is the
# one linux-image-ARCH depends on, or INTEROP_KERNEL_PACKAGE. Sets
#   vm_arch          ARCH
#   qemu             the command: qemu-system-x86_64 or qemu-system-aarch64,
#                    unpacked, with its firmware's folders
#   vm_machine       qemu's arguments for the board (arm64: -M virt)
#   vm_console       the guest's first serial port (ttyS0; arm64: ttyAMA0)
#   kernel_package   the kernel's package, linux-image-VERSION-ARCH
#   kernel_version   as the guest's uname -r says it
#   vmlinuz          the kernel to boot
#   kernel_tree      the kernel's package unpacked, its modules included, and
#                    busybox-static of ARCH (bin/busybox)
#   kmod, modprobe   depmod and modprobe (the machine's, or kmod unpacked)
# and exports LD_LIBRARY_PATH and QEMU_MODULE_DIR for the unpacked qemu.
vm_pieces() {
  vm_arch=${1:-amd64}
  local tool
  for tool in apt-get apt-cache dpkg dpkg-deb dpkg-query flock timeout; do
    command -v "$tool" >/dev/null || die "needs $tool"
  done
  # qemu is the machine's program whatever the guest, as guest/guests.sh's
  # line for ARCH names it; firmware is what qemu loads before the kernel
  # (arm64's virt board boots a kernel without any).
  local triplet qemu_package qemu_binary kernel_arch kernel_meta console board=() i
  local firmware=() firmware_dirs=() suffix='' tree=$vm_cache
  guest_arch "$vm_arch"
  [[ $vm_arch == amd64 ]] && firmware=(seabios) firmware_dirs=(usr/share/seabios)
  vm_console=$console vm_machine=()
  # The board without its processor, which vm_boot chooses for KVM or TCG.
  for ((i = 0; i < ${#board[@]}; i++)); do
    if [[ ${board[i]} == -cpu ]]; then ((i += 1)); else vm_machine+=("${board[i]}"); fi
  done
  # Another architecture's packages, and what is unpacked of them, apart from the machine's own.
  if [[ $vm_arch != "$vm_host_arch" ]]; then
    suffix=:$vm_arch tree=$vm_cache/$vm_arch
    dpkg --print-foreign-architectures | grep -qx "$vm_arch" ||
      die "dpkg has no $vm_arch: dpkg --add-architecture $vm_arch && apt-get update"
  fi
  local meta=$kernel_meta$suffix
  # shellcheck disable=SC2143 # grep -q could end apt-cache early, which pipefail takes for a failure
  if [[ -z $(apt-cache policy "$meta" "$qemu_package" 2>/dev/null | grep 'Candidate: [0-9]') ]]; then
    say "apt-get update (no package lists)"
    timeout 600 apt-get update -q >/dev/null || die "apt-get update failed"
  fi
  kernel_package=${INTEROP_KERNEL_PACKAGE:-$(apt-cache depends "$meta" |
    sed -n 's/^ *Depends: \(linux-image-[0-9][^ :]*\).*$/\1/p' | head -n 1)}
  [[ -n $kernel_package ]] || die "no kernel package behind $meta"

  # qemu and the libraries it needs that the machine lacks, each unpacked, none installed.
  local qemu_tree=$tree/qemu qemu_packages
  if [[ -e $qemu_tree/.done ]]; then
    mapfile -t qemu_packages <"$qemu_tree/.done"
  else
    # qemu-system-common holds TCG (accel-tcg-*.so), loaded from QEMU_MODULE_DIR.
    qemu_packages=("$qemu_package" qemu-system-common qemu-system-data "${firmware[@]}")
    download "${qemu_packages[@]}"
    # Breadth first, one apt-cache call a level: the lib* packages not installed.
    local -A seen=() have=()
    local level next package
    while read -r package; do have[$package]=1; done < <(dpkg-query -W -f='${db:Status-Abbrev} ${Package}\n' |
      awk '$1 == "ii" { sub(/:.*/, "", $2); print $2 }')
    mapfile -t level < <(dpkg-deb -f "$(deb_of "$qemu_package")" Depends | sed 's/^/Depends: /' | deps_of)
    while ((${#level[@]})); do
      next=()
      for package in "${level[@]}"; do
        [[ -n ${seen[$package]:-} || $package != lib* || -n ${have[$package]:-} ]] && continue
        seen[$package]=1
        next+=("$package")
      done
      ((${#next[@]})) || break
      qemu_packages+=("${next[@]}")
      mapfile -t level < <(apt-cache show --no-all-versions "${next[@]}" 2>/dev/null | deps_of | sort -u)
    done
  fi
  local others=("$kernel_package$suffix" "busybox-static$suffix")
  command -v depmod >/dev/null || others+=(kmod)
  download "${qemu_packages[@]}" "${others[@]}"

  if [[ ! -e $qemu_tree/.done ]]; then
    rm -rf "$qemu_tree" && unpack "$qemu_tree" "${qemu_packages[@]}"
    printf '%s\n' "${qemu_packages[@]}" >"$qemu_tree/.done"
  fi
  kernel_tree=$tree/kernel
  if [[ ! -e $kernel_tree/.done-$kernel_package ]]; then
    rm -rf "$kernel_tree" && unpack "$kernel_tree" "$kernel_package$suffix" "busybox-static$suffix" &&
      touch "$kernel_tree/.done-$kernel_package"
  fi
  if command -v depmod >/dev/null; then
    kmod=(depmod) modprobe=(modprobe)
  else
    # kmod does what the name it is called by says; the package's links are absolute.
    if [[ ! -e $vm_cache/kmod/depmod ]]; then
      unpack "$vm_cache/kmod" kmod
      ln -s bin/kmod "$vm_cache/kmod/depmod" && ln -s bin/kmod "$vm_cache/kmod/modprobe"
    fi
    kmod=("$vm_cache/kmod/depmod") modprobe=("$vm_cache/kmod/modprobe")
  fi

  qemu=("$qemu_tree/usr/bin/$qemu_binary" -L "$qemu_tree/usr/share/qemu")
  local dir
  for dir in "${firmware_dirs[@]}"; do qemu+=(-L "$qemu_tree/$dir"); done
  export LD_LIBRARY_PATH=$qemu_tree/lib/$vm_host_triplet:$qemu_tree/usr/lib/$vm_host_triplet
  export QEMU_MODULE_DIR=$qemu_tree/usr/lib/$vm_host_triplet/qemu
  "${qemu[0]}" --version >/dev/null 2>&1 || {
    ldd "${qemu[0]}" | grep 'not found' >&2 || true
    die "the unpacked qemu does not run"
  }

  kernel_version=$(basename "$(compgen -G "$kernel_tree/lib/modules/*" | head -n 1)")
  vmlinuz=$kernel_tree/boot/vmlinuz-$kernel_version
  [[ -e $vmlinuz ]] || die "no kernel in $kernel_package"
  [[ -e $kernel_tree/lib/modules/$kernel_version/modules.dep ]] || "${kmod[@]}" -b "$kernel_tree" "$kernel_version"
}

# vm_rootfs SUITE INCLUDED WORK: a root file system of the Debian release
# SUITE (as mmdebstrap names it: trixie, bookworm), `mmdebstrap
# --variant=minbase --include=INCLUDED` (comma-separated packages), made once
# into the cache as a tar, with that release's amd64 kernel package unpacked
# beside it, downloaded by the new root's own apt: the machine's apt stays
# with the machine's release. WORK holds mmdebstrap's log. After vm_pieces
# (for depmod), between lock_cache and unlock_cache; installs mmdebstrap
# where missing. Sets
#   rootfs           the tar
#   rootfs_kernel    the kernel package unpacked, its modules included
#   kernel_package, kernel_version, vmlinuz   of that kernel
vm_rootfs() {
  local suite=$1 included=$2 work=$3
  rootfs=$vm_cache/rootfs/$suite-minbase-${included//,/-}.tar
  rootfs_kernel=${rootfs%.tar}.kernel
  if [[ ! -s $rootfs || ! -s $rootfs_kernel/package || ! -d $rootfs_kernel/lib/modules ]]; then
    if ! command -v mmdebstrap >/dev/null; then
      say "installing mmdebstrap"
      DEBIAN_FRONTEND=noninteractive timeout 600 apt-get install -y -q --no-install-recommends mmdebstrap >/dev/null ||
        die "apt-get install mmdebstrap failed"
    fi
    say "making the root file system: mmdebstrap --variant=minbase --include=$included $suite, and its kernel"
    mkdir -p "$vm_cache/rootfs"
    # mmdebstrap takes the format from the name's ending.
    local part=${rootfs%.tar}.part.tar hook=$work/kernel-hook.sh
    rm -rf "$part" "$rootfs_kernel" && mkdir -p "$rootfs_kernel"
    # Run in the root's customize step, while its apt lists are still there.
    {
      printf '#!/bin/sh\nset -eu\nout=%q\n' "$rootfs_kernel"
      cat <<'HOOK'
kernel=$(chroot "$1" apt-cache depends linux-image-amd64 |
  sed -n 's/^ *Depends: \(linux-image-[0-9][^ :]*\).*$/\1/p' | head -n 1)
[ -n "$kernel" ] || { echo "no kernel package behind linux-image-amd64" >&2; exit 1; }
chroot "$1" sh -c "cd /tmp && apt-get download -qq -o APT::Sandbox::User=root $kernel"
mv "$1/tmp/${kernel}_"*.deb "$out/"
HOOK
    } >"$hook"
    chmod 755 "$hook"
    timeout 900 mmdebstrap --quiet --variant=minbase --include="$included" --customize-hook="$hook" \
      "$suite" "$part" >"$work/mmdebstrap.log" 2>&1 ||
      { tail -n 20 "$work/mmdebstrap.log" >&2; die "mmdebstrap failed"; }
    local kernel_deb
    kernel_deb=$(compgen -G "$rootfs_kernel/linux-image-*.deb" | head -n 1) || die "the root's apt downloaded no kernel"
    dpkg-deb -x "$kernel_deb" "$rootfs_kernel"
    # Debian 13's kernel has its modules below /usr, as merged /usr has them.
    [[ -d $rootfs_kernel/lib/modules ]] || ln -s usr/lib "$rootfs_kernel/lib"
    dpkg-deb -f "$kernel_deb" Package >"$rootfs_kernel/package.part"
    rm "$kernel_deb" && mv "$rootfs_kernel/package.part" "$rootfs_kernel/package"
    mv "$part" "$rootfs"
  fi
  kernel_package=$(<"$rootfs_kernel/package")
  vmlinuz=$(compgen -G "$rootfs_kernel/boot/vmlinuz-*" | head -n 1) || die "no kernel in $rootfs_kernel"
  kernel_version=${vmlinuz##*/vmlinuz-}
  [[ -e $rootfs_kernel/lib/modules/$kernel_version/modules.dep ]] || "${kmod[@]}" -b "$rootfs_kernel" "$kernel_version"
}

# vm_modules TREE KERNEL_TREE MODULE...: the MODULEs and those they depend
# on, of the kernel unpacked in KERNEL_TREE (version kernel_version), copied
# into TREE where they are installed, with depmod's index. After vm_pieces.
vm_modules() {
  local tree=$1 kernel=$2 module
  shift 2
  mkdir -p "$tree/lib/modules/$kernel_version"
  while read -r _ module; do
    mkdir -p "$tree/$(dirname "${module#"$kernel"}")"
    cp "$module" "$tree/${module#"$kernel"}"
  done < <("${modprobe[@]}" -d "$kernel" -S "$kernel_version" --show-depends -a "$@" | grep '^insmod ' | sort -u)
  cp "$kernel/lib/modules/$kernel_version"/modules.{order,builtin,builtin.modinfo} "$tree/lib/modules/$kernel_version/"
  "${kmod[@]}" -b "$tree" "$kernel_version"
}

# recipe_block DOCUMENT NAME: the ```sh block of DOCUMENT (a path from the
# tree's top) just after its line <!-- recipe: NAME -->, so that a test runs
# the block a reader sees, whatever the prose around it says; nothing unless
# there is just one such line.
vm_top=$(cd "${BASH_SOURCE[0]%/*}/.." && pwd)
recipe_block() {
  awk -v marker="<!-- recipe: $2 -->" '
    $0 == marker { marks++; want = 1; next }
    want == 1 { want = ($0 == "```sh") ? 2 : 0; next }
    want == 2 { if ($0 ~ /^```/) want = 0; else block = block $0 "\n" }
    END { if (marks == 1) printf "%s", block }' "$vm_top/$1"
}

# vm_netns_end NETNS: every process left in the network namespace NETNS
# (all started by the caller) killed, then the namespace deleted; nothing
# when there is no such namespace.
vm_netns_end() {
  local pid
  ip netns pids "$1" >/dev/null 2>&1 || return 0
  for pid in $(ip netns pids "$1"); do kill -9 "$pid" 2>/dev/null || true; done
  ip netns del "$1" 2>/dev/null || true
}

# pack_initramfs TREE: TREE as a newc cpio archive on standard output, its
# files in a fixed order: with the guest's busybox where it runs here (no cpio
# needed), else with the machine's cpio. After vm_pieces.
pack_initramfs() {
  local cpio=("$kernel_tree/bin/busybox" cpio)
  [[ $vm_arch == "$vm_host_arch" ]] || cpio=(cpio)
  (cd "$1" && find . | LC_ALL=C sort | "${cpio[@]}" -o -H newc 2>/dev/null)
}

# board_initramfs KERNEL_TREE OUT: a board that writes to its kernel's
# netconsole, as a gzipped initramfs in OUT: busybox, interop/guest-init as
# its /init (the commands it takes are there), the NIC's and netconsole's
# modules of the kernel in KERNEL_TREE and interop's cases. After vm_pieces.
board_initramfs() {
  local tree=$2.tree
  rm -rf "$tree" && mkdir -p "$tree/bin" "$tree/cases"
  cp "$kernel_tree/bin/busybox" "$tree/bin/busybox"
  cp "$vm_top/interop/guest-init" "$tree/init" && chmod 755 "$tree/init"
  vm_modules "$tree" "$1" virtio_pci virtio_net configfs netconsole
  perl "$vm_top/interop/check.pl" make-cases "$tree/cases"
  pack_initramfs "$tree" | gzip -1 >"$2"
  rm -rf "$tree"
}

# boot_with_accel ACCEL ATTEMPT: runs "ATTEMPT kvm" or "ATTEMPT tcg", the
# caller's own function (0 when it saw the run through): with KVM where it is
# usable (/dev/kvm, a guest of the machine's own architecture) and ACCEL
# (auto, kvm or tcg) allows it, then with TCG where KVM did not see it through
# and ACCEL is not kvm alone. Sets tried to the last accelerator tried, and
# ran to the one that saw it through; returns 1 when none did. vm_boot's
# waiting line says when TCG would follow. With auto, KVM is not tried again
# once a guest failed to come up on it since this machine booted
# ($vm_kvm_failed): such a KVM hangs every guest until then.
boot_with_accel() {
  local accel=$1 attempt=$2
  ran=
  tried=
  vm_then=
  if [[ $accel == auto && -e $vm_kvm_failed ]]; then
    say "no guest came up with KVM earlier since this machine booted: TCG ($vm_kvm_failed)"
  elif [[ $accel == auto || $accel == kvm ]] && [[ -r /dev/kvm && -w /dev/kvm && ${vm_arch:-amd64} == "$vm_host_arch" ]]; then
    tried=kvm
    [[ $accel == auto ]] && vm_then=", then TCG"
    if "$attempt" kvm; then ran=kvm; return 0; fi
    [[ $accel == auto ]] || return 1
    say "KVM did not see it through: TCG instead"
  elif [[ $accel == kvm ]]; then
    die "no usable /dev/kvm for a ${vm_arch:-amd64} guest"
  fi
  tried=tcg
  vm_then=
  "$attempt" tcg || return 1
  ran=tcg
}

# guest_says SECONDS PATTERN: waits up to SECONDS for a line "$vm_tag PATTERN"
# (an extended regular expression) in the file $vm_report, carriage returns
# left out, and prints it; 1 when time is up or qemu ($qemu_pid) has ended.
# Dies when the guest says "$vm_tag failed ...", its last lines shown.
guest_says() {
  local deadline=$((SECONDS + $1)) line
  while ((SECONDS < deadline)); do
    # Whole lines only: the guest may be halfway through its last one.
    if line=$(tr -d '\r' <"$vm_report" | perl -ne 'print if /\n\z/' | grep -a -m 1 -E "^$vm_tag ($2)"); then
      printf '%s\n' "$line"
      return 0
    fi
    if grep -a -q "^$vm_tag failed" "$vm_report"; then
      grep -a "^$vm_tag" "$vm_report" | tail -n 25 >&2
      die "the guest failed"
    fi
    kill -0 "$qemu_pid" 2>/dev/null || return 1
    sleep 0.1
  done
  return 1
}

# vm_boot ACCEL QEMU-ARGUMENT...: starts qemu in the background with ACCEL
# (kvm or tcg), the board of vm_pieces, the kernel and the QEMU-ARGUMENTs (the
# initramfs, the command line, memory, serial ports, devices), under the
# command in the array vm_launch where set (such as ip netns exec NS), its
# own output in $vm_run/qemu.log; then waits for the guest's "$vm_tag ready"
# line in $vm_report, up to $vm_kvm_timeout or $vm_tcg_timeout seconds.
# Sets qemu_pid (also added to vm_pids, for vm_stop) and guest_ready (the rest
# of that line); 1 when no guest came up in time, qemu's output then shown.
vm_pids=()
vm_launch=()
: "${vm_run:=.}" "${vm_report:=/dev/null}" "${vm_tag:=GUEST}" "${vm_kvm_timeout:=20}" "${vm_tcg_timeout:=240}" # the caller's
vm_kvm_failed=$vm_cache/kvm-failed-$(cat /proc/sys/kernel/random/boot_id)
vm_boot() {
  local accel=$1 cpu=max limit=$vm_tcg_timeout since=$SECONDS
  shift
  [[ $accel == kvm ]] && cpu=host limit=$vm_kvm_timeout
  "${vm_launch[@]}" "${qemu[@]}" -nodefaults -no-user-config -display none -no-reboot \
    "${vm_machine[@]}" -accel "$accel" -cpu "$cpu" -kernel "$vmlinuz" "$@" \
    </dev/null >"$vm_run/qemu.log" 2>&1 &
  qemu_pid=$!
  vm_pids+=("$qemu_pid")
  say "booting with ${accel^^}: waiting up to $limit s for the guest to say it is ready${vm_then:-}"
  if ! guest_ready=$(guest_says "$limit" ready); then
    cat "$vm_run/qemu.log" >&2
    say "no guest came up with ${accel^^} within $limit s"
    [[ $accel == kvm ]] && : >"$vm_kvm_failed"
    return 1
  fi
  guest_ready=${guest_ready#"$vm_tag ready"}
  say "guest up with ${accel^^} in $((SECONDS - since)) s:$guest_ready"
}

# vm_stop: ends every process in vm_pids (qemu and what the caller added),
# each given 5 s after SIGTERM before SIGKILL, and empties vm_pids.
vm_stop() {
  local pid
  for pid in "${vm_pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${vm_pids[@]}"; do
    timeout 5 tail --pid="$pid" -f /dev/null 2>/dev/null || kill -9 "$pid" 2>/dev/null || true
  done
  vm_pids=()
}
