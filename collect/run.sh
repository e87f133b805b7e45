#!/usr/bin/env bash
# Many segments, one journal: two console hosts and a collector, each a Debian
# guest with systemd as PID 1 and that release's kernel, set up by
# docs/collect.md's recipe exactly as written there, and tried through faults.
#
#   collect/run.sh PACKAGE_DIR [RELEASE]      (as root)
#
# PACKAGE_DIR holds the echo-zer-udp_*_ARCH.deb built for RELEASE (trixie, the
# default, or bookworm). A network namespace made here holds three bridges, one for each
# segment: the collector's (192.0.2.0/24), and segment A's and B's
# (198.51.100.0/24, 203.0.113.0/24), each with one guest on a tap device; the
# namespace routes between them, and its nftables cut a link. Nothing else
# has a network. The senders run in the namespace, on each console host's
# segment. Each guest runs collect/agent, which takes commands on its second
# serial port. Exit status 1 when a case fails, 2 when the run cannot be set
# up.
#
# Environment: COLLECT_WORK (default build/collect), ECHO_ZER_UDP_CACHE (the
# cache), COLLECT_ACCEL (auto, kvm or tcg), COLLECT_RATE (lines a second from
# each sender, 200), COLLECT_OUTAGE (seconds of each outage, 30).
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
top=$(cd "$here/.." && pwd)
work=${COLLECT_WORK:-build/collect}
accel=${COLLECT_ACCEL:-auto}
rate=${COLLECT_RATE:-200}
outage=${COLLECT_OUTAGE:-30}
included=systemd,systemd-sysv,udev,systemd-journal-remote,iproute2,kmod

(($# == 1 || $# == 2)) || { echo "usage: $0 PACKAGE_DIR [trixie|bookworm]" >&2; exit 2; }
suite=${2:-trixie}
[[ $suite == trixie || $suite == bookworm ]] || { echo "usage: $0 PACKAGE_DIR [trixie|bookworm]" >&2; exit 2; }
# shellcheck source=vm/say.sh
. "$top/vm/say.sh"
[[ $(id -u) == 0 ]] || die "needs root (a network namespace, tap devices, dpkg in the guests' trees)"
for tool in chroot tar perl openssl nft ip mkfs.ext4; do
  command -v "$tool" >/dev/null || die "needs $tool"
done
deb=$(compgen -G "$1/echo-zer-udp_*_$(dpkg --print-architecture).deb" | head -n 1) ||
  die "no echo-zer-udp_*_$(dpkg --print-architecture).deb in $1"
deb=$(cd "$(dirname "$deb")" && pwd)/$(basename "$deb")

mkdir -p "$work"
work=$(cd "$work" && pwd)
run=$work/run
# shellcheck source=vm/pieces.sh
. "$top/vm/pieces.sh"
netns=echo-zer-udp-collect-$$

# The guests: NAME ADDRESS GATEWAY BRIDGE MAC.
guests=(
  "collector 192.0.2.10 192.0.2.1 core 52:54:00:12:34:10"
  "console-a 198.51.100.11 198.51.100.1 seg-a 52:54:00:12:34:11"
  "console-b 203.0.113.11 203.0.113.1 seg-b 52:54:00:12:34:12"
)

# A board on segment A, whose kernel's netconsole sends to console A: its
# address, its MAC and console A's.
board=(198.51.100.21 52:54:00:12:34:21 52:54:00:12:34:11)

# ---- The guests' trees ----

prepare() {
  lock_cache
  vm_pieces amd64
  vm_rootfs "$suite" "$included" "$work"
  board_initramfs "$rootfs_kernel" "$work/initrd-board-a.gz"
  unlock_cache
  # The certificates, as the recipe makes them.
  local certs=$work/certificates
  rm -rf "$certs" && mkdir -p "$certs"
  recipe_block docs/collect.md collect-certificates >"$work/certificates.sh"
  [[ -s $work/certificates.sh ]] || die "docs/collect.md lost its collect-certificates block"
  (cd "$certs" && bash -e "$work/certificates.sh" >"$work/certificates.log" 2>&1) ||
    { cat "$work/certificates.log" >&2; die "the recipe's certificates block failed"; }
  local line name address gateway tree
  for line in "${guests[@]}"; do
    read -r name address gateway _ <<<"$line"
    tree=$work/tree-$name
    rm -rf "$tree" && mkdir -p "$tree"
    tar -C "$tree" --numeric-owner -xpf "$rootfs"
    vm_modules "$tree" "$rootfs_kernel" virtio_pci virtio_net virtio_blk ext4
    rm -f "$tree/etc/apt/sources.list" "$tree"/etc/apt/sources.list.d/*
    echo "$name" >"$tree/etc/hostname"
    # A machine ID of its own that its reboots keep, as a real machine's: the
    # root's is empty, which makes a new one at each boot from an initramfs.
    od -An -N16 -tx1 /dev/urandom | tr -d ' \n' >"$tree/etc/machine-id"
    echo >>"$tree/etc/machine-id"
    printf '127.0.0.1 localhost\n127.0.1.1 %s\n192.0.2.10 collector\n' "$name" >"$tree/etc/hosts"
    mkdir -p "$tree/usr/local/lib/collect" "$tree/root/recipe"
    cp "$here/agent" "$top/support/Counts.pm" "$tree/usr/local/lib/collect/"
    cat >"$tree/etc/systemd/system/collect-net.service" <<EOF
[Unit]
Description=The test's address on eth0
BindsTo=sys-subsystem-net-devices-eth0.device
After=sys-subsystem-net-devices-eth0.device
Before=network-online.target
Wants=network-online.target

[Service]
Type=oneshot
RemainAfterExit=yes
ExecStart=ip link set eth0 up
ExecStart=ip addr add $address/24 dev eth0
ExecStart=ip route add default via $gateway

[Install]
WantedBy=multi-user.target network-online.target
EOF
    cat >"$tree/etc/systemd/system/collect-agent.service" <<'EOF'
[Unit]
Description=The test's agent on ttyS1
After=collect-net.service

[Service]
ExecStart=/usr/local/lib/collect/agent
StandardOutput=journal
StandardError=journal

[Install]
WantedBy=multi-user.target
EOF
    chroot "$tree" systemctl enable collect-net.service collect-agent.service >/dev/null 2>&1
    chroot "$tree" systemctl mask getty@tty1.service serial-getty@ttyS0.service serial-getty@ttyS1.service \
      >/dev/null 2>&1
    if [[ $name == collector ]]; then
      cp "$certs/collector.key" "$certs/collector.pem" "$tree/root/recipe/"
      recipe_block docs/collect.md collector >"$tree/root/recipe/run.sh"
      recipe_block docs/collect.md follow-all >"$tree/root/recipe/follow.sh"
      [[ -s $tree/root/recipe/follow.sh ]] || die "docs/collect.md lost its follow-all block"
    else
      cp "$certs/ca.pem" "$tree/root/recipe/"
      cp "$deb" "$tree/root/"
      chroot "$tree" dpkg -i "/root/$(basename "$deb")" >"$work/dpkg-$name.log" 2>&1 ||
        { cat "$work/dpkg-$name.log" >&2; die "dpkg -i in $name's tree failed"; }
      recipe_block docs/collect.md console-host >"$tree/root/recipe/run.sh"
    fi
    [[ -s $tree/root/recipe/run.sh ]] || die "docs/collect.md lost its block for $name"
    # /var on a disk of its own, which a reboot keeps: the journal, the
    # uploader's saved cursor, the collector's files. /etc is the
    # initramfs's, so after a reboot the test runs the recipe again.
    echo '/dev/vda /var ext4 defaults 0 0' >>"$tree/etc/fstab"
    rm -f "$work/disk-$name.img" && truncate -s 1G "$work/disk-$name.img"
    mkfs.ext4 -q -d "$tree/var" "$work/disk-$name.img"
    pack_initramfs "$tree" >"$work/initrd-$name.cpio"
    rm -rf "$tree"
  done
  say "kernel $kernel_package, initramfs $(du -m "$work/initrd-collector.cpio" | cut -f 1) MiB each"
}

# ---- The namespace and the guests ----

in_ns() { ip netns exec "$netns" "$@"; }
cleanup() {
  vm_stop
  vm_netns_end "$netns"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

network() {
  ip netns add "$netns"
  in_ns ip link set lo up
  in_ns sysctl -q -w net.ipv4.ip_forward=1 net.ipv6.conf.all.disable_ipv6=1 >/dev/null
  local line name address gateway bridge
  for line in "${guests[@]}"; do
    read -r name address gateway bridge _ <<<"$line"
    in_ns ip link add "$bridge" type bridge
    in_ns ip addr add "$gateway/24" dev "$bridge"
    in_ns ip link set "$bridge" up
    in_ns ip tuntap add dev "tap-$name" mode tap
    in_ns ip link set "tap-$name" master "$bridge" up
  done
  in_ns ip tuntap add dev tap-board-a mode tap
  in_ns ip link set tap-board-a master seg-a up
  in_ns nft -f - <<'EOF'
table inet collect {
  set cut { type ipv4_addr; }
  chain forward {
    type filter hook forward priority 0; policy accept;
    ip saddr @cut ip daddr 192.0.2.10 drop
    ip daddr @cut ip saddr 192.0.2.10 drop
  }
}
EOF
}

# launch NAME ACCEL: starts guest NAME's qemu with ACCEL (kvm or tcg) in the
# background, its second serial port's answers appended to $run/NAME.log.
declare -A qemu_of
launch() {
  local name=$1 line mac cpu=max
  [[ $2 == kvm ]] && cpu=host
  for line in "${guests[@]}"; do [[ ${line%% *} == "$name" ]] && read -r _ _ _ _ mac <<<"$line"; done
  [[ -p $run/$name.in ]] || mkfifo "$run/$name.in" "$run/$name.out"
  touch "$run/$name.log"
  # Each answer line as it comes, and a "seen" line's arrival by this
  # machine's clock in NAME.seen too, for the delays.
  # shellcheck disable=SC2016 # perl's own variables
  perl -e 'use Time::HiRes qw(time); open(my $seen, ">>", $ARGV[0]) or die "$ARGV[0]: $!"; $seen->autoflush(1);
    $| = 1; while (<STDIN>) { print; printf $seen "%.6f %s", time, $_ if /^CG-\S+ seen /; }' \
    "$run/$name.seen" <"$run/$name.out" >>"$run/$name.log" &
  vm_pids+=("$!")
  in_ns "${qemu[@]}" -nodefaults -no-user-config -display none -no-reboot \
    "${vm_machine[@]}" -accel "$2" -cpu "$cpu" -kernel "$vmlinuz" -smp 2 -m 1024 \
    -initrd "$work/initrd-$name.cpio" -drive "file=$work/disk-$name.img,format=raw,if=virtio" \
    -append "rdinit=/sbin/init console=ttyS0 quiet panic=1 net.ifnames=0 systemd.show_status=0" \
    -serial "file:$run/$name.console" -chardev "pipe,id=ctl,path=$run/$name" -serial chardev:ctl \
    -netdev "tap,id=net0,ifname=tap-$name,script=no,downscript=no" \
    -device "virtio-net-pci,netdev=net0,mac=$mac,romfile=" </dev/null >>"$run/$name.qemu" 2>&1 &
  vm_pids+=("$!")
  qemu_of[$name]=$!
}

# launch_board ACCEL: starts the board's qemu with ACCEL, its serial port's
# lines in $run/board-a.log.
launch_board() {
  local cpu=max
  [[ $1 == kvm ]] && cpu=host
  mkfifo "$run/board-a.in" "$run/board-a.out"
  cat "$run/board-a.out" >"$run/board-a.log" &
  vm_pids+=("$!")
  in_ns "${qemu[@]}" -nodefaults -no-user-config -display none -no-reboot \
    "${vm_machine[@]}" -accel "$1" -cpu "$cpu" -kernel "$vmlinuz" -smp 1 -m 256 \
    -initrd "$work/initrd-board-a.gz" \
    -append "rdinit=/init printk.devkmsg=on ipv6.disable=1 panic=1 interop.remote_mac=${board[2]} \
interop.server_ip=198.51.100.11 interop.guest_ip=${board[0]} interop.port=50001" \
    -chardev "pipe,id=ctl,path=$run/board-a" -serial chardev:ctl \
    -netdev "tap,id=net0,ifname=tap-board-a,script=no,downscript=no" \
    -device "virtio-net-pci,netdev=net0,mac=${board[1]},romfile=" </dev/null >"$run/board-a.qemu" 2>&1 &
  vm_pids+=("$!")
  qemu_of[board-a]=$!
}

# board_says SECONDS PATTERN: vm_boot's wait for a guest's line, for the
# board's "IOP-GUEST PATTERN"; prints it, 1 when it does not come.
board_says() { vm_report=$run/board-a.log vm_tag=IOP-GUEST qemu_pid=${qemu_of[board-a]} guest_says "$@"; }

# ready NAME BOOTS SECONDS: waits up to SECONDS for guest NAME's BOOTSth ready
# line; 1 when it does not come or its qemu ends.
ready() {
  local name=$1 deadline=$((SECONDS + $3))
  until (($(tr -d '\r' <"$run/$name.log" | grep -ac "^CG-$name ready") >= $2)); do
    ((SECONDS < deadline)) || { say "$name was not ready within $3 s"; return 1; }
    kill -0 "${qemu_of[$name]}" 2>/dev/null || { tail -n 20 "$run/$name.qemu" >&2; say "$name's qemu ended"; return 1; }
    sleep 0.5
  done
}

# boot ACCEL: the three guests at once; 1 when one is not ready in time.
boot() {
  cleanup
  rm -rf "$run" && mkdir -p "$run"
  network
  local line limit=$vm_tcg_timeout
  [[ $1 == kvm ]] && limit=$vm_kvm_timeout
  for line in "${guests[@]}"; do launch "${line%% *}" "$1"; done
  launch_board "$1"
  say "booting the three guests and the board with ${1^^}: waiting up to $limit s for each to say it is ready"
  for line in "${guests[@]}"; do ready "${line%% *}" 1 "$limit" || return 1; done
  board_says "$limit" ready >/dev/null || { tail -n 20 "$run/board-a.qemu" >&2; say "the board was not ready"; return 1; }
  say "the three guests and the board are up with ${1^^}"
}

# reboot_guest NAME: guest NAME rebooted (qemu ends at the guest's reboot and is
# started again on the same disk), then its recipe run again; says how long
# it was down.
declare -A boots=([collector]=1 [console-a]=1 [console-b]=1)
reboot_guest() {
  local name=$1 start=$SECONDS
  printf 'run 0 %s\n' "$(hex 'systemctl reboot')" >"$run/$name.in"
  timeout 120 tail --pid="${qemu_of[$name]}" -f /dev/null || die "$name did not reboot within 120 s"
  launch "$name" "$ran"
  boots[$name]=$((boots[$name] + 1))
  ready "$name" "${boots[$name]}" 300 || die "$name did not come back"
  on "$name" 'cd /root/recipe && sh -e run.sh' >>"$run/recipe-$name.log" 2>&1 ||
    { cat "$run/recipe-$name.log" >&2; die "$name's recipe failed after its reboot"; }
  say "  $name rebooted: back, its recipe run again, after $((SECONDS - start)) s"
}

# ask NAME WORD ARG...: sends guest NAME's agent the request "WORD ID ARG...",
# ID fresh (unique in subshells too, as each answer carries its own), and
# waits up to 120 s for the answer: sets answer_id to the ID, answer_done to
# the rest of its done line after the ID, answer_out to its out lines; 1
# without an answer.
ask() {
  local name=$1 word=$2 id deadline=$((SECONDS + 120)) line
  shift 2
  id=$(date +%s%N)
  # shellcheck disable=SC2016 # the inner shell expands them
  timeout 10 sh -c 'printf "%s\n" "$1" >"$2"' sh "$word $id $*" "$run/$name.in" ||
    die "$name's serial port takes no command"
  # Whole lines only: the guest may be halfway through its answer.
  until line=$(tr -d '\r' <"$run/$name.log" | perl -ne 'print if /\n\z/' | grep -a -m 1 "^CG-$name done $id "); do
    ((SECONDS < deadline)) || return 1
    sleep 0.2
  done
  answer_id=$id
  answer_done=${line#"CG-$name done $id "}
  answer_out=$(tr -d '\r' <"$run/$name.log" | sed -n "s/^CG-$name out $id //p")
}
hex() { printf '%s' "$1" | od -An -v -tx1 | tr -d ' \n'; } # the agent's form of a command

# on NAME COMMAND: runs COMMAND (a shell command) in guest NAME as root,
# prints its output, returns its status; 2 after 120 s without an answer.
on() {
  ask "$1" run "$(hex "$2")" || { say "$1 did not answer '$2' within 120 s"; return 2; }
  [[ -z $answer_out ]] || printf '%s\n' "$answer_out"
  return "${answer_done%% *}"
}

# count PREFIX N HOST: the collector's counts of PREFIX 0 .. N-1 from HOST,
# "found=F missing=M doubled=D runs=R out_of_order=O", the first faults after.
count() {
  ask collector count "$1" "$2" "$3" || { echo "no answer"; return; }
  echo "${answer_done#0 }"
  local fault
  [[ -z $answer_out ]] || while read -r fault; do echo "    $fault"; done <<<"$answer_out"
}

# ---- The cases ----

passed=0 failed=0
verdict() { # NAME FAULTS...
  local name=$1
  shift
  if (($#)); then
    failed=$((failed + 1))
    say "case $name: FAILED"
    printf '    %s\n' "$@"
  else
    passed=$((passed + 1))
    say "case $name: passed"
  fi
}

# uploader_restarts NAME: how many times guest NAME's uploader has been
# started again after it failed, since its guest booted.
uploader_restarts() { on "$1" 'systemctl show -P NRestarts systemd-journal-upload.service'; }
declare -A restarts_before

# senders PREFIX COUNT [FIRST]: a sender on each segment, in the background,
# PREFIX-a to console-a and PREFIX-b to console-b, COUNT lines each from
# FIRST (0) on, at the rate; each line's send time in $run/PREFIX-X.sent.
senders() {
  restarts_before[a]=$(uploader_restarts console-a)
  restarts_before[b]=$(uploader_restarts console-b)
  in_ns perl "$here/send.pl" 198.51.100.11 "$1-a" "${3:-0}" "$2" "$rate" "$run/$1-a.sent" >>"$run/$1-a.unsent" &
  sender_a=$!
  in_ns perl "$here/send.pl" 203.0.113.11 "$1-b" "${3:-0}" "$2" "$rate" "$run/$1-b.sent" >>"$run/$1-b.unsent" &
  sender_b=$!
}

# caught_up NAME PREFIX COUNT CUTS_A CUTS_B: waits for the senders, then up to
# 180 s for the collector to hold every line of both hosts; says each host's
# counts and the seconds the collector took after the last line was sent. An
# upload cut short sends again what followed the uploader's last saved
# cursor: the collector gets a run of lines twice. So CUTS_A and CUTS_B are
# the runs of lines twice each host's may have, one for each of its uploads
# cut short, and one for each time its uploader failed on its own and was
# started again meanwhile (said as uploader_failed); any other line twice,
# missing or out of order is a fault, left in the array faults. The lines each host has twice are left in doubled[a]
# and doubled[b].
declare -A doubled
caught_up() {
  local name=$1 prefix=$2 n=$3 host counts start
  local -A cuts=([a]=$4 [b]=$5) at=()
  wait "$sender_a" "$sender_b"
  start=$SECONDS
  while ((SECONDS - start < 180)); do
    for host in a b; do
      [[ -n ${at[$host]:-} ]] && continue
      counts=$(count "$prefix-$host" "$n" "console-$host")
      [[ ${counts%%$'\n'*} == *" missing=0 "* ]] && at[$host]=$((SECONDS - start))
    done
    [[ -n ${at[a]:-} && -n ${at[b]:-} ]] && break
    sleep 2
  done
  faults=()
  for host in a b; do
    local failed_again=$(($(uploader_restarts "console-$host") - restarts_before[$host]))
    ((failed_again > 0)) || failed_again=0
    cuts[$host]=$((cuts[$host] + failed_again))
    counts=$(count "$prefix-$host" "$n" "console-$host")
    say "  $name console-$host: sent=$n unsent=$(awk '{ s += $1 } END { print s + 0 }' "$run/$prefix-$host.unsent") ${counts%%$'\n'*}" \
      "caught_up_s=${at[$host]:-none} uploader_failed=$failed_again"
    doubled[$host]=$(sed -n '1s/.* doubled=\([0-9]*\).*/\1/p' <<<"$counts")
    [[ ${counts%%$'\n'*} =~ ^found=([0-9]+)\ missing=0\ doubled=([0-9]+)\ runs=([0-9]+)\ out_of_order=0$ ]] &&
      ((BASH_REMATCH[1] == n + BASH_REMATCH[2] && BASH_REMATCH[3] <= cuts[$host])) ||
      faults+=("console-$host: $counts")
  done
}

set_up() {
  local name
  on collector 'cd /root/recipe && sh -e run.sh' >"$run/recipe-collector.log" 2>&1 ||
    { cat "$run/recipe-collector.log" >&2; die "the collector's recipe failed"; }
  for name in console-a console-b; do
    on "$name" 'cd /root/recipe && sh -e run.sh' >"$run/recipe-$name.log" 2>&1 ||
      { cat "$run/recipe-$name.log" >&2; die "$name's recipe failed"; }
  done
  say "the recipe ran on the three guests"
}

# Steady traffic, each tenth line's delay measured on the way, from its send
# to the moment it is shown on the collector, both by this machine's clock
# (the agent's follow, its lines timed as they come in): by journalctl -f on
# its host's file, which shows it the moment it is in the collector's
# journal, and by the recipe's way of following every host. Meanwhile the
# board's kernel writes 400 lines to its netconsole, to console A, some
# twenty a second: each must reach the collector once, in order.
steady() {
  local host way start counts delays
  local -A follows=()
  start=$SECONDS
  until on collector 'cd /var/log/journal/remote && ls remote-198.51.100.11.journal remote-203.0.113.11.journal' \
    >/dev/null 2>&1; do
    ((SECONDS - start < 60)) || die "the collector has no file of each console host after 60 s"
    sleep 1
  done
  ask collector follow steady 10 198.51.100.11 203.0.113.11 || die "the collector's agent did not follow its files"
  follows[journal]=$answer_id
  ask collector follow steady 10 || die "the collector's agent did not follow as the recipe does"
  follows[recipe]=$answer_id
  sleep 2
  # shellcheck disable=SC2016 # the inner shell expands it
  timeout 10 sh -c 'echo "paced netconsole-a 400" >"$1"' sh "$run/board-a.in" || die "the board takes no command"
  senders steady $((rate * 20))
  caught_up steady steady $((rate * 20)) 0 0
  board_says 120 "done paced" >"$run/board-a.done" || faults+=("the board did not write its lines within 120 s")
  start=$SECONDS
  until counts=$(count netconsole-a 400 "console-a kernel") && [[ ${counts%%$'\n'*} == *" missing=0 "* ]]; do
    ((SECONDS - start < 60)) || break
    sleep 2
  done
  say "  steady board-a's netconsole, through console-a: sent=400 $(sed 's/.*\(written=[0-9]* failed=[0-9]*\).*/\1/' "$run/board-a.done") ${counts%%$'\n'*}"
  [[ ${counts%%$'\n'*} == "found=400 missing=0 doubled=0 runs=0 out_of_order=0" ]] ||
    faults+=("board-a's netconsole: $counts")
  # Each way must show every line: by now the collector has had them all
  # for seconds.
  for way in journal recipe; do
    ask collector unfollow "${follows[$way]}" || say "  the collector's agent did not stop following"
    for host in a b; do
      delays=$(perl "$here/delays.pl" "$run/collector.seen" "${follows[$way]}" "steady-$host" \
        "$run/steady-$host.sent" 10 5)
      say "  steady console-$host delay to the $way: $delays"
      [[ $delays == *" unseen=0 "* ]] || faults+=("console-$host's lines not all shown by the $way's follower: $delays")
    done
  done
  verdict steady "${faults[@]}"
}

# The collector's receiver and its socket stopped for the outage, then the
# socket started again; the uploaders must resume where they were.
collector_stopped() {
  local n=$((rate * (outage + 20)))
  senders collector-stopped "$n"
  sleep 5
  on collector 'systemctl stop systemd-journal-remote.socket systemd-journal-remote.service' >/dev/null
  sleep "$outage"
  on collector 'systemctl start systemd-journal-remote.socket' >/dev/null
  caught_up collector-stopped collector-stopped "$n" 1 1
  verdict collector-stopped "${faults[@]}"
}

# The link between segment A and the collector dropped both ways for the outage.
link_cut() {
  local n=$((rate * (outage + 20)))
  senders link-cut "$n"
  sleep 5
  in_ns nft add element inet collect cut '{ 198.51.100.11 }'
  sleep "$outage"
  in_ns nft delete element inet collect cut '{ 198.51.100.11 }'
  caught_up link-cut link-cut "$n" 0 0
  verdict link-cut "${faults[@]}"
}

uploader_restarted() {
  local n=$((rate * 20))
  senders uploader-restarted "$n"
  sleep 5
  on console-a 'systemctl restart systemd-journal-upload.service' >/dev/null
  sleep 5
  on console-b 'systemctl kill -s KILL systemd-journal-upload.service' >/dev/null
  caught_up uploader-restarted uploader-restarted "$n" 1 1
  verdict uploader-restarted "${faults[@]}"
}

# Console A's server killed (SIGKILL) under the senders: the next server takes
# over what the killed one held (docs/service.md's killed server), so at the
# collector nothing is lost, nothing is out of order, and the lines twice are
# only those the next server told ("Bi aldiz ager daitezke: N byte"; this
# case's shortest line, "server-killed-a 0", is 18 bytes with its break).
server_killed() {
  local n=$((rate * 20)) told allowed
  senders server-killed "$n"
  sleep 5
  on console-a 'systemctl kill -s KILL echo_zer_udp.service' >/dev/null
  caught_up server-killed server-killed "$n" "$n" 0
  told=$(on collector "journalctl -q -D /var/log/journal/remote -o cat _HOSTNAME=console-a \
    _SYSTEMD_UNIT=echo_zer_udp.service" | sed -n 's/^Bi aldiz ager daitezke: \([0-9]*\) byte$/\1/p' |
    awk '{ sum += $1 } END { print sum + 0 }')
  allowed=$(((told + 17) / 18))
  say "  server-killed console-a: told twice: $told bytes, so at most $allowed lines"
  ((doubled[a] <= allowed)) || faults+=("console-a: ${doubled[a]} lines twice, $allowed told")
  verdict server-killed "${faults[@]}"
}

# The collector's machine rebooted under the senders: its socket back at
# boot, the uploaders resume from their saved cursors.
collector_rebooted() {
  local n=$((rate * (outage + 20)))
  senders collector-rebooted "$n"
  sleep 5
  reboot_guest collector
  caught_up collector-rebooted collector-rebooted "$n" 1 1
  verdict collector-rebooted "${faults[@]}"
}

# Console A's machine rebooted between two runs of lines, both of which the
# collector must hold: the uploader resumes after its saved cursor, in the
# journal that the reboot kept. The reboot stops the uploader, an upload cut
# short: one run of lines twice at most.
console_rebooted() {
  local n=$((rate * 10))
  senders console-rebooted "$n"
  caught_up console-rebooted console-rebooted "$n" 0 0
  local before=("${faults[@]}")
  reboot_guest console-a
  senders console-rebooted "$n" "$n"
  caught_up console-rebooted console-rebooted $((2 * n)) 1 0
  verdict console-rebooted "${before[@]}" "${faults[@]}"
}

say "Debian ($suite); package $deb; work folder $work; cache $vm_cache"
prepare
boot_with_accel "$accel" boot || die "the guests did not come up"
set_up
steady
collector_stopped
link_cut
uploader_restarted
server_killed
collector_rebooted
console_rebooted
if ((failed || passed == 0)); then
  say "FAILED: $failed of $((passed + failed)) cases ($ran, $(elapsed) s in all; the guests' logs: $run)"
  exit 1
fi
say "PASSED: $passed of $passed cases ($ran, $(elapsed) s in all)"
