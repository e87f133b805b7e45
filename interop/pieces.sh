# shellcheck shell=bash disable=SC2034 # what vm_pieces and boot_with_accel set is for the caller
# Debian's kernel and qemu for the virtual machines of interop/run.sh and
# system/run.sh, sourced by both (bash; the caller defines say and die).
#
# What they download (apt-get download) and unpack (dpkg-deb -x) is kept in
# one cache outside the build tree, so `make clean` leaves it and the next run
# downloads nothing: ECHO_ZER_UDP_CACHE, else $XDG_CACHE_HOME/echo_zer_udp,
# else ~/.cache/echo_zer_udp. `make clean-cache` empties it. Nothing is
# installed on the machine. A lock on the cache keeps two runs from filling it
# at once; empty it only while no run is going.

vm_cache=${ECHO_ZER_UDP_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/echo_zer_udp}
debs=$vm_cache/debs

deps_of() { # the first of each alternative, without versions
  sed -n 's/^Depends: //p' | tr ',' '\n' | sed 's/|.*//; s/(.*//; s/[[:space:]]//g; s/:any$//' | grep . || true
}
download() { # PACKAGE...: into $debs, unless there already
  local package missing=()
  for package in "$@"; do
    compgen -G "$debs/${package}_*.deb" >/dev/null || missing+=("$package")
  done
  ((${#missing[@]})) || return 0
  say "downloading ${missing[*]}"
  (cd "$debs" && timeout 600 apt-get download -qq "${missing[@]}" 2>&1 | grep -v '^W: Download is performed unsandboxed' || true)
  for package in "${missing[@]}"; do
    compgen -G "$debs/${package}_*.deb" >/dev/null || die "apt-get download $package failed"
  done
}
unpack() { # DIR PACKAGE...
  local dir=$1 package
  shift
  mkdir -p "$dir"
  for package in "$@"; do dpkg-deb -x "$(compgen -G "$debs/${package}_*.deb" | head -n 1)" "$dir"; done
}

# The cache's lock, on descriptor 9, from lock_cache to unlock_cache.
lock_cache() {
  mkdir -p "$vm_cache" "$debs"
  vm_cache=$(cd "$vm_cache" && pwd)
  debs=$vm_cache/debs
  exec 9>"$vm_cache/.lock"
  flock -w 1200 9 || die "another run held $vm_cache/.lock for 20 minutes"
}
unlock_cache() { exec 9>&-; }

# Sets qemu (the command), kernel_package, kernel_version, vmlinuz, kernel_tree
# (the unpacked kernel package, its modules included, and busybox-static),
# kmod and modprobe.
vm_pieces() {
  local tool
  for tool in apt-get apt-cache dpkg-deb dpkg-query flock timeout; do
    command -v "$tool" >/dev/null || die "needs $tool"
  done
  if [[ -z $(apt-cache policy linux-image-amd64 qemu-system-x86 2>/dev/null | grep 'Candidate: [0-9]') ]]; then
    say "apt-get update (no package lists)"
    timeout 600 apt-get update -q >/dev/null || die "apt-get update failed"
  fi
  kernel_package=${INTEROP_KERNEL_PACKAGE:-$(apt-cache depends linux-image-amd64 |
    sed -n 's/^ *Depends: \(linux-image-[0-9][^ ]*\)$/\1/p' | head -n 1)}
  [[ -n $kernel_package ]] || die "no kernel package behind linux-image-amd64"

  # qemu and the libraries it needs that the machine lacks, each unpacked, none installed.
  local qemu_packages
  if [[ -e $vm_cache/qemu/.done ]]; then
    mapfile -t qemu_packages <"$vm_cache/qemu/.done"
  else
    # qemu-system-common holds TCG (accel-tcg-x86_64.so), loaded from QEMU_MODULE_DIR.
    qemu_packages=(qemu-system-x86 qemu-system-common qemu-system-data seabios)
    download "${qemu_packages[@]}"
    # Breadth first, one apt-cache call a level: the lib* packages not installed.
    local -A seen=() have=()
    local level next package
    while read -r package; do have[$package]=1; done < <(dpkg-query -W -f='${db:Status-Abbrev} ${Package}\n' |
      awk '$1 == "ii" { sub(/:.*/, "", $2); print $2 }')
    mapfile -t level < <(dpkg-deb -f "$(compgen -G "$debs/qemu-system-x86_*.deb")" Depends | sed 's/^/Depends: /' | deps_of)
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
  local others=("$kernel_package" busybox-static)
  command -v depmod >/dev/null || others+=(kmod)
  download "${qemu_packages[@]}" "${others[@]}"

  if [[ ! -e $vm_cache/qemu/.done ]]; then
    rm -rf "$vm_cache/qemu" && unpack "$vm_cache/qemu" "${qemu_packages[@]}"
    printf '%s\n' "${qemu_packages[@]}" >"$vm_cache/qemu/.done"
  fi
  kernel_tree=$vm_cache/kernel
  if [[ ! -e $kernel_tree/.done-$kernel_package ]]; then
    rm -rf "$kernel_tree" && unpack "$kernel_tree" "$kernel_package" busybox-static &&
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

  qemu=("$vm_cache/qemu/usr/bin/qemu-system-x86_64" -L "$vm_cache/qemu/usr/share/qemu" -L "$vm_cache/qemu/usr/share/seabios")
  export LD_LIBRARY_PATH=$vm_cache/qemu/lib/x86_64-linux-gnu:$vm_cache/qemu/usr/lib/x86_64-linux-gnu
  export QEMU_MODULE_DIR=$vm_cache/qemu/usr/lib/x86_64-linux-gnu/qemu
  "${qemu[0]}" --version >/dev/null 2>&1 || {
    ldd "${qemu[0]}" | grep 'not found' >&2 || true
    die "the unpacked qemu does not run"
  }

  kernel_version=$(basename "$(compgen -G "$kernel_tree/lib/modules/*" | head -n 1)")
  vmlinuz=$kernel_tree/boot/vmlinuz-$kernel_version
  [[ -e $vmlinuz ]] || die "no kernel in $kernel_package"
  [[ -e $kernel_tree/lib/modules/$kernel_version/modules.dep ]] || "${kmod[@]}" -b "$kernel_tree" "$kernel_version"
}

# ACCEL ATTEMPT: boots through "ATTEMPT kvm" or "ATTEMPT tcg", the caller's
# own function: with KVM where it is usable and ACCEL (auto, kvm or tcg)
# allows it, then with TCG where KVM did not see it through and ACCEL is not
# kvm alone. Sets tried to the
# last accelerator tried, and ran to the one that saw it through; 1 when
# none did.
boot_with_accel() {
  local accel=$1 attempt=$2
  ran=
  tried=
  if [[ $accel == auto || $accel == kvm ]] && [[ -r /dev/kvm && -w /dev/kvm ]]; then
    tried=kvm
    if "$attempt" kvm; then ran=kvm; return 0; fi
    [[ $accel == auto ]] || return 1
    say "KVM did not see it through: TCG instead"
  elif [[ $accel == kvm ]]; then
    die "no usable /dev/kvm"
  fi
  tried=tcg
  "$attempt" tcg || return 1
  ran=tcg
}
