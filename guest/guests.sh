# shellcheck shell=bash disable=SC2034,SC2154 # what these set is for the caller; vm_cache is vm/pieces.sh's
# The guests' architectures and the Debian releases they are built with,
# sourced by vm/pieces.sh, whose vm_pieces reads its line for a guest too.
#
# A release other than this machine's own is built in a root file system of
# that release, made once with mmdebstrap (its build-essential, cmake,
# libgtest-dev, and for each other architecture its cross g++ and its
# libgtest-dev through multiarch) and kept in the cache; its apt downloads
# the guest's kernel and libraries. This machine's own release builds with
# the machine's toolchain and downloads with the machine's apt.

# One line an architecture, as Debian names it: the GNU triplet, qemu's
# package and program, the kernel's package (ARCH:NAME: armel has no kernel
# that boots on qemu's virt board, so it boots armhf's, its own userland
# unchanged), the console, and qemu's board under TCG (amd64 under KVM takes
# -cpu host instead of its -cpu).
guest_arches=(
  "amd64   x86_64-linux-gnu      qemu-system-x86  qemu-system-x86_64  amd64:linux-image-amd64           ttyS0    -cpu max"
  "arm64   aarch64-linux-gnu     qemu-system-arm  qemu-system-aarch64 arm64:linux-image-arm64           ttyAMA0  -M virt -cpu cortex-a57"
  "armhf   arm-linux-gnueabihf   qemu-system-arm  qemu-system-arm     armhf:linux-image-armmp           ttyAMA0  -M virt -cpu cortex-a15"
  "armel   arm-linux-gnueabi     qemu-system-arm  qemu-system-arm     armhf:linux-image-armmp           ttyAMA0  -M virt -cpu cortex-a15"
  "riscv64 riscv64-linux-gnu     qemu-system-misc qemu-system-riscv64 riscv64:linux-image-riscv64       ttyS0    -M virt"
  "ppc64el powerpc64le-linux-gnu qemu-system-ppc  qemu-system-ppc64   ppc64el:linux-image-powerpc64le   hvc0     -M pseries"
  "s390x   s390x-linux-gnu       qemu-system-misc qemu-system-s390x   s390x:linux-image-s390x           ttysclp0 -M s390-ccw-virtio -cpu max"
)
# shellcheck disable=SC1091 # the machine's own release, not the tree's
guest_host_release=$(. /etc/os-release && echo "${VERSION_CODENAME:-}")

# guest_arch ARCH: sets triplet, qemu_package, qemu_binary, kernel_arch,
# kernel_meta, console and board (an array) for ARCH; dies for another.
guest_arch() {
  local line name
  for line in "${guest_arches[@]}"; do
    read -r name triplet qemu_package qemu_binary kernel_meta console board_line <<<"$line"
    [[ $name == "$1" ]] || continue
    kernel_arch=${kernel_meta%%:*} kernel_meta=${kernel_meta#*:}
    read -r -a board <<<"$board_line"
    return 0
  done
  die "no guest of architecture $1: $(printf '%s\n' "${guest_arches[@]}" | cut -d ' ' -f 1 | tr '\n' ' ')"
}

# guest_root RELEASE: sets root to RELEASE's root file system, made where
# missing (mmdebstrap, under the cache's lock) and given what each
# architecture of the list needs; empty for this machine's own release.
guest_root() {
  root=
  [[ $1 == "$guest_host_release" ]] && return 0
  root=$vm_cache/root-$1
  # The machine's architecture first: mmdebstrap makes it the root's own.
  local arches=("$vm_host_arch") packages=(build-essential cmake libgtest-dev) line name triplet
  for line in "${guest_arches[@]}"; do
    read -r name triplet _ <<<"$line"
    [[ $name == "$vm_host_arch" ]] && continue
    arches+=("$name")
    packages+=("g++-$triplet" "libgtest-dev:$name")
  done
  lock_cache
  if [[ ! -e $root/.done ]]; then
    command -v mmdebstrap >/dev/null || die "needs mmdebstrap (apt-get install mmdebstrap)"
    say "making the $1 root: mmdebstrap --variant=buildd --architectures=$(IFS=,; echo "${arches[*]}") ($root)"
    rm -rf "$root" "$root.part"
    # The package lists kept: the guests' pieces are downloaded through them.
    timeout 1800 mmdebstrap --quiet --variant=buildd --skip=cleanup/apt/lists \
      --architectures="$(IFS=,; echo "${arches[*]}")" \
      --include="$(IFS=,; echo "${packages[*]}")" "$1" "$root.part" >"$vm_cache/root-$1.log" 2>&1 ||
      { tail -n 20 "$vm_cache/root-$1.log" >&2; die "mmdebstrap $1 failed (its log: $vm_cache/root-$1.log)"; }
    mv "$root.part" "$root" && touch "$root/.done"
  fi
  # An architecture added to the list since the root was made.
  local missing=()
  for name in "${arches[@]:1}"; do
    grep -qx "$name" <<<"$(chroot "$root" dpkg --print-foreign-architectures)" ||
      { chroot "$root" dpkg --add-architecture "$name" && missing+=("$name"); }
  done
  if ((${#missing[@]})); then
    say "adding ${missing[*]} to the $1 root"
    if ! in_root apt-get update -q >/dev/null || ! in_root env DEBIAN_FRONTEND=noninteractive \
      apt-get install -y -q --no-install-recommends "${packages[@]}" >/dev/null; then
      die "apt-get in the $1 root failed"
    fi
  fi
  unlock_cache
}

# in_root COMMAND...: COMMAND in the root, in a mount namespace of its own
# (gone with it) holding /proc, /dev, the machine's name servers and the
# folders of GUEST_BIND (the source tree, the build) at their own paths.
in_root() {
  local binds=${GUEST_BIND:-}
  # shellcheck disable=SC2016 # expanded by that shell
  unshare --mount --propagation private -- bash -euo pipefail -c '
    root=$1 binds=$2
    shift 2
    mount -t proc proc "$root/proc"
    mount --rbind /dev "$root/dev"
    mount --bind /etc/resolv.conf "$root/etc/resolv.conf" 2>/dev/null || cp /etc/resolv.conf "$root/etc/resolv.conf"
    for dir in $binds; do mkdir -p "$root$dir" && mount --bind "$dir" "$root$dir"; done
    exec chroot "$root" "$@"' in_root "$root" "$binds" "$@"
}
