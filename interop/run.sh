#!/usr/bin/env bash
# A real kernel's network console sending to a UDP receiver, checked record by record.
#
#   interop/run.sh RECEIVER [ARGUMENT...]      (as root)
#
# RECEIVER is the command that listens on UDP port 50001 and writes what it
# receives to its standard output, for example build/echo_zer_udp, or
# `socat -u UDP-RECV:50001 STDOUT`. It runs in a network namespace made here;
# so does qemu, which boots Debian's kernel, with busybox and the NIC's and
# netconsole's modules in a small initramfs, on a tap device in that namespace:
# the guest's netconsole sends to 192.0.2.1:50001 (the tap's side) and nothing
# is sent anywhere else. The kernel, qemu and busybox are Debian's packages,
# downloaded with apt-get download and unpacked with dpkg-deb -x into a cache
# outside the build tree (see vm/pieces.sh); nothing is installed on the
# machine.
#
# Cases: plain lines, extended records (one in fragments), and a burst of
# numbered lines; each case's counts are printed, and any mismatch fails the
# run (exit status 1; 2 for a setup failure or a time-out).
#
# Environment: INTEROP_WORK (the initramfs and the run's logs, default
# build/interop), ECHO_ZER_UDP_CACHE (the cache, see vm/pieces.sh), INTEROP_ACCEL
# (auto, kvm or tcg; auto tries KVM under a time-out, then TCG), INTEROP_BURST
# (lines in the burst, 20000), INTEROP_CONSOLE=1 (the guest kernel's console on
# the serial log too, to see why a guest does not come up; slows the guest).
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
top=$(cd "$here/.." && pwd)
work=${INTEROP_WORK:-build/interop}
accel=${INTEROP_ACCEL:-auto}
burst=${INTEROP_BURST:-20000}
vm_kvm_timeout=${INTEROP_KVM_TIMEOUT:-20}  # seconds for a KVM guest to come up
vm_tcg_timeout=${INTEROP_TCG_TIMEOUT:-240} # and for a TCG guest
case_timeout=${INTEROP_CASE_TIMEOUT:-300} # seconds for the guest to write one case
port=50001
server_ip=192.0.2.1 # documentation addresses (RFC 5737, RFC 7042)
guest_ip=192.0.2.2
tap_mac=00:00:5e:00:53:01
guest_mac=00:00:5e:00:53:02
netns=echo-zer-udp-interop-$$
tap=tap0

((${#@})) || { echo "usage: $0 RECEIVER [ARGUMENT...]" >&2; exit 2; }
receiver=("$@")

# shellcheck source=vm/say.sh
. "$top/vm/say.sh"

[[ $(id -u) == 0 ]] || die "needs root (a network namespace and a tap device)"
for tool in ip apt-get apt-cache dpkg-deb dpkg-query perl mkfifo timeout gzip; do
  command -v "$tool" >/dev/null || die "needs $tool"
done
[[ -e /dev/net/tun ]] || die "needs /dev/net/tun"

mkdir -p "$work"
work=$(cd "$work" && pwd)
run=$work/run
# shellcheck source=vm/pieces.sh
. "$top/vm/pieces.sh"
vm_run=$run vm_report=$run/guest.log vm_tag=IOP-GUEST

# ---- Debian's kernel, qemu and busybox, from the cache ----

prepare() {
  lock_cache
  vm_pieces amd64
  board_initramfs "$kernel_tree" "$work/initrd.gz"
  say "kernel $kernel_package ($kernel_version), $(${qemu[0]} --version | head -n 1), initramfs $(du -k "$work/initrd.gz" | cut -f 1) KiB"
  unlock_cache
}

# ---- The namespace, the receiver and the guest ----

cleanup() {
  vm_stop
  vm_netns_end "$netns"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

in_ns() { ip netns exec "$netns" "$@"; }

# The receiver's socket in the namespace: "queued drops", "- -" when unbound.
socket_counts() { in_ns perl "$here/check.pl" socket "$port" | cut -d ' ' -f 1,2; }
# Datagrams the namespace's UDP sockets have handed to their readers.
udp_taken() { in_ns perl "$here/check.pl" socket "$port" | cut -d ' ' -f 3; }
tap_rx() { in_ns cat "/sys/class/net/$tap/statistics/rx_packets"; }
output_size() { stat -c %s "$run/receiver.out"; }

# shellcheck disable=SC2016 # the inner shell expands them
tell_guest() { timeout 10 sh -c 'printf "%s\n" "$1" >"$2"' sh "$*" "$run/ctl.in" || die "the guest's serial port takes no command"; }

# Until the receiver has taken all that reached the namespace and its output has
# stopped growing for a second (at most 60 s).
settle() {
  local deadline=$((SECONDS + 60)) last=-1 same=0 size counts
  while ((SECONDS < deadline)); do
    size=$(output_size)
    counts=$(socket_counts)
    if [[ $size == "$last" && ${counts%% *} == 0 ]]; then
      ((++same >= 10)) && return 0
    else
      same=0
    fi
    last=$size
    kill -0 "$receiver_pid" 2>/dev/null || return 0
    sleep 0.1
  done
  say "the receiver's output did not settle within 60 s"
}

# One boot: namespace, tap, receiver, qemu; returns 1 if the guest does not come up in time.
boot() { # ACCEL
  cleanup
  rm -rf "$run" && mkdir -p "$run"
  ip netns add "$netns"
  in_ns ip link set lo up
  in_ns sysctl -q -w net.ipv6.conf.all.disable_ipv6=1 net.ipv6.conf.default.disable_ipv6=1 >/dev/null 2>&1 || true
  in_ns ip tuntap add dev "$tap" mode tap
  in_ns ip link set "$tap" address "$tap_mac"
  in_ns ip addr add "$server_ip/24" dev "$tap"
  in_ns ip link set "$tap" up

  ip netns exec "$netns" "${receiver[@]}" >"$run/receiver.out" 2>"$run/receiver.err" &
  receiver_pid=$!
  vm_pids+=("$receiver_pid")
  local deadline=$((SECONDS + 10))
  until [[ $(socket_counts) != "- -" ]]; do
    kill -0 "$receiver_pid" 2>/dev/null || { cat "$run/receiver.err" >&2; die "the receiver ended before binding UDP port $port"; }
    ((SECONDS < deadline)) || die "the receiver did not bind UDP port $port within 10 s"
    sleep 0.05
  done

  local append="rdinit=/init printk.devkmsg=on ipv6.disable=1 panic=1"
  append+=" interop.remote_mac=$tap_mac interop.server_ip=$server_ip interop.guest_ip=$guest_ip interop.port=$port"
  [[ ${INTEROP_CONSOLE:-0} == 1 ]] && append+=" console=ttyS0"
  mkfifo "$run/ctl.in" "$run/ctl.out"
  : >"$run/guest.log"
  cat "$run/ctl.out" >"$run/guest.log" &
  vm_pids+=("$!")
  vm_launch=(ip netns exec "$netns")
  vm_boot "$1" -smp 1 -m 256 -initrd "$work/initrd.gz" -append "$append" \
    -chardev "pipe,id=ctl,path=$run/ctl" -serial chardev:ctl \
    -netdev "tap,id=net0,ifname=$tap,script=no,downscript=no" \
    -device "virtio-net-pci,netdev=net0,mac=$guest_mac,romfile="
}

# ---- The cases ----

failures=0
counters() { echo "$(output_size) $(tap_rx) $(udp_taken) $(socket_counts | cut -d ' ' -f 2)"; }

one_case() { # NAME COMMAND...
  local name=$1 before after done_line
  shift
  before=$(counters)
  tell_guest "$@"
  done_line=$(guest_says "$case_timeout" "done $name ") || return 1
  settle
  after=$(counters)
  read -r out0 tap0 taken0 drops0 <<<"$before"
  read -r out1 tap1 taken1 drops1 <<<"$after"
  tail -c +$((out0 + 1)) "$run/receiver.out" | head -c $((out1 - out0)) >"$run/$name.out"
  if ! perl "$here/check.pl" "$name" "$run/$name.out" "$work/initramfs/cases" \
    "${done_line#"IOP-GUEST done $name "}" tap_rx=$((tap1 - tap0)) taken=$((taken1 - taken0)) \
    drops=$((drops1 - drops0)) burst="$burst"; then
    failures=$((failures + 1))
  fi
}

attempt() { # ACCEL: 0 when the cases ran (passed or not), 1 on a time-out
  failures=0 # only the attempt that sees it through counts
  boot "$1" || return 1
  local preamble
  preamble=$(output_size)
  perl "$here/check.pl" preamble "$run/receiver.out" "$preamble"
  one_case plain plain || return 1
  one_case extended extended || return 1
  one_case burst burst "$burst" || return 1
  tell_guest off
  guest_says 10 "bye" >/dev/null || true
  local deadline=$((SECONDS + 10))
  while kill -0 "$qemu_pid" 2>/dev/null && ((SECONDS < deadline)); do sleep 0.1; done
  if [[ -s $run/receiver.err ]]; then
    say "the receiver's standard error:"
    sed 's/^/    /' "$run/receiver.err"
  fi
  return 0
}

say "receiver: ${receiver[*]}; work folder $work"
prepare
say "ready to boot after $(elapsed) s"
boot_with_accel "$accel" attempt || die "the ${tried^^} guest timed out"
cleanup
if ((failures)); then
  say "FAILED: $failures of 3 cases, with ${receiver[*]} ($ran, $(elapsed) s in all)"
  exit 1
fi
say "PASSED: 3 of 3 cases, with ${receiver[*]} ($ran, $(elapsed) s in all)"
