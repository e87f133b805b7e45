#!/usr/bin/env bash
# The Debian package under a real service manager: Debian 13 or Debian 12 with
# systemd as PID 1 and its journal, booted in qemu on that release's own
# kernel, the package's units tried as the README says.
#
#   system/run.sh PACKAGE_DIR [RELEASE]      (as root)
#
# PACKAGE_DIR holds the echo-zer-udp_*.deb that `make package` built.
# RELEASE is trixie (Debian 13) or bookworm (Debian 12, the default). A root
# file system made with `mmdebstrap --variant=minbase` from Debian's packages
# of RELEASE (kept in the cache, see vm/pieces.sh) gets the .deb with dpkg -i, a
# second build of it with a higher version (for the upgrade), the check
# (system/check, run as a unit at boot) and the README's drop-in for the file
# output; the whole tree is packed as the initramfs and booted with
# rdinit=/sbin/init, so no disk, block driver or module is needed. The guest
# has no network device at all: it sends to itself on loopback. The check
# reports each case's counts on the second serial port; the verdict is taken
# here, from those lines. Exit status 1 when a case fails, 2 when the run
# cannot be set up or times out.
#
# Environment: SYSTEM_WORK (the initramfs and the run's logs, default
# build/system), ECHO_ZER_UDP_CACHE (the cache), SYSTEM_ACCEL (auto, kvm or
# tcg; auto tries KVM under a time-out, then TCG), SYSTEM_CPUS (the guest's
# CPUs: as many as this run may use, 4 at most), SYSTEM_BURST (lines in the
# burst, 40000), SYSTEM_DROP (a unit setting to take out of the package's
# service, such as LogRateLimitBurst or SyslogLevelPrefix: to see the cases
# that need it fail).
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
top=$(cd "$here/.." && pwd)
work=${SYSTEM_WORK:-build/system}
accel=${SYSTEM_ACCEL:-auto}
# Beyond what the journal's default rate limit lets through in 30 s here
# (10000, scaled up with the journal's free space): 20000 got through whole.
burst=${SYSTEM_BURST:-40000}
drop=${SYSTEM_DROP:-}
vm_kvm_timeout=${SYSTEM_KVM_TIMEOUT:-20}  # seconds for a KVM guest to start the check
vm_tcg_timeout=${SYSTEM_TCG_TIMEOUT:-300} # and for a TCG guest
run_timeout=${SYSTEM_RUN_TIMEOUT:-900}  # seconds for the check, once started
# Emulated CPUs no more than this run may use: more, under TCG, only wait
# for each other (on 2 CPUs, 4 made a run three times slower, and the journal
# fell behind the kills' restarts).
cpus=${SYSTEM_CPUS:-$(($(nproc) < 4 ? $(nproc) : 4))}
# autopkgtest and what the package's debian/tests need beside it.
guest_packages=systemd,systemd-sysv,logrotate,autopkgtest,socat,iproute2

(($# == 1 || $# == 2)) || { echo "usage: $0 PACKAGE_DIR [trixie|bookworm]" >&2; exit 2; }
suite=${2:-bookworm}
case $suite in
trixie) release=13 ;;
bookworm) release=12 ;;
*) echo "$0: no release $suite: trixie (Debian 13) or bookworm (Debian 12)" >&2; exit 2 ;;
esac

# shellcheck source=vm/say.sh
. "$top/vm/say.sh"

[[ $(id -u) == 0 ]] || die "needs root (mmdebstrap, and dpkg in the guest's tree)"
deb=$(compgen -G "$1/echo-zer-udp_*_$(dpkg --print-architecture).deb" | head -n 1) ||
  die "no echo-zer-udp_*_$(dpkg --print-architecture).deb in $1: run make package"
deb=$(cd "$(dirname "$deb")" && pwd)/$(basename "$deb")
for tool in chroot tar perl timeout; do
  command -v "$tool" >/dev/null || die "needs $tool"
done

mkdir -p "$work"
work=$(cd "$work" && pwd)
run=$work/run
# shellcheck source=vm/pieces.sh
. "$top/vm/pieces.sh"
vm_run=$run vm_report=$run/report.log vm_tag=SYS-GUEST

# ---- The pieces: kernel and qemu, the root file system, the packages ----

prepare() {
  lock_cache
  vm_pieces amd64
  vm_rootfs "$suite" "$guest_packages" "$work"
  unlock_cache

  # The two builds: the one made, and the same again with a higher version.
  local package_dir=$work/packages version
  rm -rf "$package_dir" && mkdir -p "$package_dir/tree"
  dpkg-deb -R "$deb" "$package_dir/tree"
  version=$(sed -n 's/^Version: //p' "$package_dir/tree/DEBIAN/control")
  if [[ -n $drop ]]; then
    local service
    service=$(find "$package_dir/tree" -path '*/systemd/system/echo_zer_udp.service')
    grep -q "^$drop=" "$service" || die "the service has no $drop= to take out"
    sed -i "/^$drop=/d" "$service"
    say "taken out of the service: $drop="
  fi
  dpkg-deb -b -Zgzip "$package_dir/tree" "$package_dir/first.deb" >/dev/null
  sed -i "s/^Version: .*/Version: $version+1/" "$package_dir/tree/DEBIAN/control"
  dpkg-deb -b -Zgzip "$package_dir/tree" "$package_dir/second.deb" >/dev/null

  say "the guest's tree: $(basename "$rootfs"), the package $version installed with dpkg -i"
  local tree=$work/tree
  rm -rf "$tree" && mkdir -p "$tree"
  tar -C "$tree" --numeric-owner -xpf "$rootfs"
  mkdir -p "$tree/root/packages" "$tree/usr/local/lib/echo-zer-udp-check"
  cp "$package_dir/first.deb" "$tree/root/packages/echo-zer-udp_${version}.deb"
  cp "$package_dir/second.deb" "$tree/root/packages/echo-zer-udp_${version}+1.deb"
  chroot "$tree" dpkg -i "/root/packages/echo-zer-udp_${version}.deb" >"$work/dpkg.log" 2>&1 ||
    { cat "$work/dpkg.log" >&2; die "dpkg -i in the guest's tree failed"; }

  local check=$tree/usr/local/lib/echo-zer-udp-check
  cp "$here/check" "$check/check" && chmod 755 "$check/check"
  cp "$top/support/Counts.pm" "$check/Counts.pm"
  recipe_block README.md service >"$check/service.sh"
  recipe_block docs/service.md file-drop-in >"$check/file-drop-in.sh"
  recipe_block docs/service.md logrotate >"$check/logrotate.sh"
  recipe_block docs/service.md file-undo >"$check/file-undo.sh"
  [[ -s $check/service.sh && -s $check/file-drop-in.sh && -s $check/logrotate.sh && -s $check/file-undo.sh ]] ||
    die "the documents lost the block of the service's commands, the file drop-in or its rotation (<!-- recipe: NAME -->)"
  # For autopkgtest, the source's tests and control as a built tree (an
  # empty debian/files says so), which needs no dpkg-dev to unpack; and no
  # archive: the guest has no network, and apt is to find only what is
  # installed and the .deb.
  mkdir -p "$check/source/debian" && cp -r "$top/debian/control" "$top/debian/tests" "$check/source/debian/"
  : >"$check/source/debian/files"
  rm -f "$tree/etc/apt/sources.list" "$tree"/etc/apt/sources.list.d/*
  printf 'burst=%s\nversion=%s\n' "$burst" "$version" >"$check/settings"
  cat >"$tree/etc/systemd/system/echo-zer-udp-check.service" <<'EOF'
[Unit]
Description=The package's checks, reported on ttyS1
After=multi-user.target

[Service]
Type=oneshot
ExecStart=/usr/local/lib/echo-zer-udp-check/check
StandardOutput=journal+console
StandardError=journal+console

[Install]
WantedBy=multi-user.target
EOF
  chroot "$tree" systemctl enable echo-zer-udp-check.service >/dev/null 2>&1
  # A guest without a console login to wait for.
  chroot "$tree" systemctl mask getty@tty1.service serial-getty@ttyS0.service >/dev/null 2>&1
  echo echo-zer-udp-guest >"$tree/etc/hostname"

  pack_initramfs "$tree" >"$work/initrd.cpio"
  rm -rf "$tree"
  say "kernel $kernel_package ($kernel_version), $(${qemu[0]} --version | head -n 1), initramfs $(du -m "$work/initrd.cpio" | cut -f 1) MiB"
}

# ---- The guest ----

trap vm_stop EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

boot() { # ACCEL: 1 if the check does not start in time
  vm_stop
  rm -rf "$run" && mkdir -p "$run"
  : >"$run/report.log"
  # No -netdev and -nodefaults: no network device at all.
  vm_boot "$1" -smp "$cpus" -m 4096 -initrd "$work/initrd.cpio" \
    -append "rdinit=/sbin/init console=ttyS0 quiet panic=1 systemd.show_status=0" \
    -serial "file:$run/console.log" -serial "file:$run/report.log"
}

# The check's lines as they come, until its end; 1 on a time-out.
follow() {
  local deadline=$((SECONDS + run_timeout)) shown=0 lines
  while ((SECONDS < deadline)); do
    mapfile -t lines < <(tr -d '\r' <"$run/report.log" | grep -a '^SYS-GUEST ')
    while ((shown < ${#lines[@]})); do
      say "${lines[shown]#SYS-GUEST }"
      [[ ${lines[shown]} == 'SYS-GUEST end'* ]] && return 0
      shown=$((shown + 1))
    done
    kill -0 "$qemu_pid" 2>/dev/null || { say "the guest stopped before the check's end"; return 1; }
    sleep 0.5
  done
  say "the check did not end within $run_timeout s"
  return 1
}

say "Debian $release ($suite); package $deb; work folder $work; cache $vm_cache"
prepare
say "ready to boot after $(elapsed) s"
boot_with_accel "$accel" boot ||
  { tail -n 30 "$run/console.log" >&2; die "the ${tried^^} guest did not start the check"; }
follow || { tail -n 40 "$run/console.log" >&2; die "no verdict from the guest (its console: $run/console.log)"; }
deadline=$((SECONDS + 30))
while kill -0 "$qemu_pid" 2>/dev/null && ((SECONDS < deadline)); do sleep 0.2; done
vm_stop

tr -d '\r' <"$run/report.log" | grep -a '^SYS-GUEST ' >"$run/report.txt"
passed=$(grep -c '^SYS-GUEST case .*: passed' "$run/report.txt" || true)
failed=$(grep -c '^SYS-GUEST case .*: FAILED' "$run/report.txt" || true)
if ((failed || passed == 0)); then
  say "FAILED: $failed of $((passed + failed)) cases ($ran, $(elapsed) s in all; the guest's console: $run/console.log)"
  exit 1
fi
say "PASSED: $passed of $passed cases ($ran, $(elapsed) s in all)"
