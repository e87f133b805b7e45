#!/usr/bin/env bash
# The rate one collector keeps up with: systemd-journal-remote taking the
# uploads of K systemd-journal-upload at once, each uploader in a network
# namespace of its own as a console host would be (docs/collect.md).
#
#   taskset -c 8-14 bench/collect.sh        (as root)
#
# A trial starts a fresh collector (--split-mode=host, into an empty
# directory), lets K uploaders send a journal each, made here, and times
# from their start to the last one's exit. Then it counts what the
# collector's files hold: every entry once, or the run fails, since a trial
# that lost entries gives no rate. The trials go round by round, each round
# every transport and K in turn, so that a busy moment of the machine falls on
# all of them alike; the table gives the median, least and greatest of each.
#
# The collector runs on the first CPU the script is allowed, the uploaders on
# the others: the collector has its CPU to itself, as on a machine of its own.
# Its CPU time and peak RSS come from /proc; the uploaders' CPU time from the
# shell's own children's times.
#
# https: the collector shows a certificate for its address from a CA made here
# with openssl, which the uploaders check; it checks none of theirs (Debian
# builds it without --trust), as in docs/collect.md.
#
# Environment:
#   COLLECT_BENCH_ENTRIES     entries in each trial, shared evenly among its
#                             uploaders (192000)
#   COLLECT_BENCH_UPLOADERS   K, the uploaders of each kind of trial ("1 4 16 64")
#   COLLECT_BENCH_TRANSPORTS  "http https", or either alone ("http https")
#   COLLECT_BENCH_ROUNDS      rounds (5)
#   COLLECT_BENCH_TIMEOUT     seconds an uploader may take before the run fails
#                             (300)
#   TMPDIR                    where the journals go (/tmp): about 1.5 GB at the
#                             defaults, since a journal file takes 8 MiB at least
#
# The defaults take about 3 minutes here. Exit status 2 when the run cannot be
# set up or a trial fails.
set -euo pipefail

top=$(cd "$(dirname "$0")/.." && pwd)
# shellcheck source=vm/say.sh
. "$top/vm/say.sh"

entries=${COLLECT_BENCH_ENTRIES:-192000}
read -r -a kinds <<<"${COLLECT_BENCH_UPLOADERS:-1 4 16 64}"
read -r -a transports <<<"${COLLECT_BENCH_TRANSPORTS:-http https}"
rounds=${COLLECT_BENCH_ROUNDS:-5}
timeout=${COLLECT_BENCH_TIMEOUT:-300}

[[ $entries =~ ^[1-9][0-9]*$ && $rounds =~ ^[1-9][0-9]*$ && $timeout =~ ^[1-9][0-9]*$ ]] ||
  die "COLLECT_BENCH_ENTRIES, COLLECT_BENCH_ROUNDS and COLLECT_BENCH_TIMEOUT are whole numbers above 0"
((${#kinds[@]} > 0 && ${#transports[@]} > 0)) || die "no uploaders or no transports to try"
most=0
for k in "${kinds[@]}"; do
  if ! [[ $k =~ ^[1-9][0-9]*$ ]] || ((k > 1000)); then die "uploaders: $k is not from 1 to 1000"; fi
  ((k <= entries)) || die "uploaders: $k is more than the $entries entries to share"
  ((k > most)) && most=$k
done
for t in "${transports[@]}"; do
  [[ $t == http || $t == https ]] || die "transport: $t is neither http nor https"
done

[[ $(id -u) == 0 ]] || die "needs root (network namespaces)"
find_program() {
  local p
  for p in /usr/lib/systemd/"$1" /lib/systemd/"$1"; do
    [[ -x $p ]] && { echo "$p"; return; }
  done
  die "no $1 here: apt-get install systemd-journal-remote"
}
remote=$(find_program systemd-journal-remote)
upload=$(find_program systemd-journal-upload)
for tool in journalctl ip ss taskset timeout awk; do
  command -v "$tool" >/dev/null || die "needs $tool"
done
[[ " ${transports[*]} " != *" https "* ]] || command -v openssl >/dev/null || die "https needs openssl"

# ---- CPUs: the collector's own, and the rest for the uploaders ----

cpu_list() {
  local parts part a b list=()
  IFS=, read -r -a parts <<<"$1"
  for part in "${parts[@]}"; do
    a=${part%-*} b=${part#*-}
    for ((; a <= b; a++)); do list+=("$a"); done
  done
  echo "${list[@]}"
}
read -r -a cpus <<<"$(cpu_list "$(awk '/^Cpus_allowed_list:/ {print $2}' /proc/self/status)")"
collector_cpu=${cpus[0]}
if ((${#cpus[@]} > 1)); then
  uploader_cpus=$(IFS=,; echo "${cpus[*]:1}")
else
  uploader_cpus=$collector_cpu
fi

# ---- Clean-up, also on failure ----

work=
namespaces=()
running=()
cleanup() {
  local pid ns
  for pid in "${running[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${running[@]}"; do wait "$pid" 2>/dev/null || true; done
  for ns in "${namespaces[@]}"; do ip netns delete "$ns" 2>/dev/null || true; done
  [[ -z $work ]] || rm -rf "$work"
}
trap cleanup EXIT
trap 'die "stopped by a signal"' INT TERM HUP

work=$(mktemp -d "${TMPDIR:-/tmp}/collect-bench.XXXXXX")
mkdir "$work/src" "$work/log" "$work/state"

say "machine: $(nproc) CPUs here ($(grep -m1 '^model name' /proc/cpuinfo | cut -d: -f2- | sed 's/^ *//')), Debian $(cat /etc/debian_version), kernel $(uname -r)"
say "collector: $("$remote" --version | head -n 1), on CPU $collector_cpu; uploaders on CPUs $uploader_cpus"

# ---- The journals to upload ----

# A console host's journal: numbered lines of about 100 bytes, each with the
# fields the journal gives a service's standard output, as the server's are.
# A long one is more than one file: the journal starts a new file once the
# data hash table of the first is three-quarters full (175000 lines here), so
# each uploader is given its own directory.
make_journal() { # HOST ENTRIES FILE
  awk -v h="$1" -v n="$2" -v t0="$(($(date +%s) - 86400))000000" '
    BEGIN {
      boot = sprintf("%08x%024x", h, 1); machine = sprintf("%08x%024x", h, 2)
      for (i = 1; i <= n; i++) {
        printf "__REALTIME_TIMESTAMP=%.0f\n__MONOTONIC_TIMESTAMP=%.0f\n", t0 + i * 1000, 5000000 + i * 1000
        printf "_BOOT_ID=%s\n_MACHINE_ID=%s\n_HOSTNAME=console-%d\n", boot, machine, h
        printf "_TRANSPORT=stdout\nPRIORITY=6\nSYSLOG_FACILITY=3\nSYSLOG_IDENTIFIER=echo_zer_udp\n"
        printf "_PID=412\n_UID=61234\n_GID=61234\n_COMM=echo_zer_udp\n_EXE=/usr/bin/echo_zer_udp\n"
        printf "_CMDLINE=/usr/bin/echo_zer_udp\n_SYSTEMD_CGROUP=/system.slice/echo_zer_udp.service\n"
        printf "_SYSTEMD_UNIT=echo_zer_udp.service\n_SYSTEMD_SLICE=system.slice\n"
        printf "MESSAGE=seg%d line %06d [%6d.%06d] eth%d: rx ring %d refill, %d buffers, %d dropped, link up 1000Mbps\n\n",
          h, i, i / 100, (i * 7919) % 1000000, i % 4, i % 8, (i * 31) % 4096, i % 97
      }
    }' | "$remote" --output="$3" - 2>>"$work/log/make"
}
for k in "${kinds[@]}"; do
  [[ -d $work/src/$k ]] && continue
  mkdir "$work/src/$k"
  for ((i = 1; i <= k; i += ${#cpus[@]})); do
    makers=()
    for ((j = i; j < i + ${#cpus[@]} && j <= k; j++)); do
      mkdir "$work/src/$k/$j"
      make_journal "$j" $((entries / k)) "$work/src/$k/$j/console.journal" &
      makers+=($!)
    done
    for pid in "${makers[@]}"; do wait "$pid" || die "making the journals for $k uploaders: $(tail -n 3 "$work/log/make")"; done
  done
done
say "journals made: $entries entries for each K, $(du -sh "$work/src" | cut -f1) in all"

# ---- The network: the collector's namespace holds a bridge, each uploader's
# namespace a veth on it ----

collector_ns=echo-zer-udp-bench-collect-$$
address=198.18.0.1
port=19532
uploader_address() { local n=$(($1 + 1)); echo "198.18.$((n / 256)).$((n % 256))"; }

ip netns add "$collector_ns"
namespaces+=("$collector_ns")
ip -n "$collector_ns" link set lo up
ip -n "$collector_ns" link add br0 type bridge
ip -n "$collector_ns" addr add "$address/15" dev br0
ip -n "$collector_ns" link set br0 up
for ((i = 1; i <= most; i++)); do
  ns=$collector_ns-u$i
  ip netns add "$ns"
  namespaces+=("$ns")
  ip link add "u$i" netns "$collector_ns" type veth peer name eth0 netns "$ns"
  ip -n "$collector_ns" link set "u$i" master br0 up
  ip -n "$ns" link set lo up
  ip -n "$ns" addr add "$(uploader_address "$i")/15" dev eth0
  ip -n "$ns" link set eth0 up
done
say "network: collector at $address in $collector_ns, $most uploaders' namespaces"

if [[ " ${transports[*]} " == *" https "* ]]; then
  mkdir "$work/tls"
  (
    cd "$work/tls"
    openssl req -x509 -newkey rsa:3072 -nodes -days 2 -subj '/CN=bench CA' -keyout ca.key -out ca.pem
    openssl req -newkey rsa:3072 -nodes -subj "/CN=$address" -keyout collector.key -out collector.csr
    printf 'subjectAltName=IP:%s\n' "$address" >collector.ext
    openssl x509 -req -in collector.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 \
      -extfile collector.ext -out collector.pem
  ) >"$work/log/openssl" 2>&1 || die "openssl: $(tail -n 3 "$work/log/openssl")"
fi

# ---- One trial ----

collector=
start_collector() { # TRANSPORT OUT
  local args=("--listen-$1=$address:$port" --split-mode=host --output="$2") n
  [[ $1 == http ]] || args+=(--key="$work/tls/collector.key" --cert="$work/tls/collector.pem")
  ip netns exec "$collector_ns" taskset -c "$collector_cpu" "$remote" "${args[@]}" >"$work/log/collector" 2>&1 3<&- &
  collector=$!
  running+=("$collector")
  for ((n = 0; n < 200; n++)); do
    [[ -z $(ip netns exec "$collector_ns" ss -Hltn "sport = :$port") ]] || return 0
    kill -0 "$collector" 2>/dev/null || break
    sleep 0.05
  done
  die "the collector did not listen: $(tail -n 5 "$work/log/collector")"
}

# utime + stime of a process, in clock ticks
cpu_ticks() {
  local stat
  stat=$(<"/proc/$1/stat")
  read -r -a f <<<"${stat##*) }"
  echo $((f[11] + f[12]))
}

# The user and system time of this shell's waited-for children, in
# microseconds, from what `times` wrote to FILE: `times` itself has to run in
# this shell, since a forked one starts its children's times at 0.
children_us() { # FILE
  local line us=0 part
  line=$(tail -n 1 "$1")
  for part in $line; do # 1m2.345s
    [[ $part =~ ^([0-9]+)m([0-9]+)[.,]([0-9]{3})s$ ]] || die "times: $line"
    us=$((us + (BASH_REMATCH[1] * 60 + 10#${BASH_REMATCH[2]}) * 1000000 + 10#${BASH_REMATCH[3]} * 1000))
  done
  echo "$us"
}

now_us() { echo "${EPOCHREALTIME/[.,]/}"; }

# The gate: each uploader's shell waits for a line of it, so that all start at
# once after the clock, not one exec after another.
mkfifo "$work/gate"
exec 3<>"$work/gate"

ticks=$(getconf CLK_TCK)
results=$work/results
trial() { # TRANSPORT K ROUND
  local transport=$1 k=$2 round=$3 out=$work/out per=$((entries / $2)) i
  rm -rf "$out" "$work"/state/*
  mkdir "$out"
  start_collector "$transport" "$out"
  local trust=()
  [[ $transport == http ]] || trust=(--trust="$work/tls/ca.pem" --key=- --cert=-)
  local uploaders=()
  for ((i = 1; i <= k; i++)); do
    (
      read -r -u 3 _
      exec 3<&-
      exec timeout "$timeout" ip netns exec "$collector_ns-u$i" taskset -c "$uploader_cpus" \
        "$upload" --follow=no --save-state="$work/state/$i" --directory="$work/src/$k/$i" \
        --url="$transport://$address:$port" "${trust[@]}" >"$work/log/uploader-$i" 2>&1
    ) &
    uploaders+=($!)
    running+=($!)
  done
  local cpu0 kids0 t0 t1 kids1 cpu1 peak anon threads
  cpu0=$(cpu_ticks "$collector")
  times >"$work/times0"
  t0=$(now_us)
  printf "%${k}s" '' | tr ' ' '\n' >&3
  local status
  for ((i = 1; i <= k; i++)); do
    status=0
    wait "${uploaders[i - 1]}" || status=$?
    ((status != 124)) || die "uploader $i of $k ($transport) took more than $timeout s"
    ((status == 0)) || die "uploader $i of $k ($transport) failed, status $status: $(tail -n 5 "$work/log/uploader-$i")"
  done
  t1=$(now_us)
  times >"$work/times1"
  kill -0 "$collector" 2>/dev/null || die "the collector ended under the uploads: $(tail -n 5 "$work/log/collector")"
  cpu1=$(cpu_ticks "$collector")
  # Most of its RSS is the journal files it maps; RssAnon is its own memory.
  read -r peak anon threads < <(awk '/^VmHWM:/ {p = $2} /^RssAnon:/ {a = $2} /^Threads:/ {t = $2}
    END {print p, a, t}' "/proc/$collector/status")

  # Every entry once: host h's lines 1 to per, nothing else. The reads are
  # timed too, as a reader at the collector would make them: all of it, one
  # host's, the last lines.
  local count once twice stray r0 r1 r2 r3 one last
  r0=$(now_us)
  count=$(journalctl --directory="$out" -o cat | awk -v k="$k" -v n="$per" '
    $1 ~ /^seg[0-9]+$/ && $2 == "line" {
      h = substr($1, 4) + 0; i = $3 + 0
      if (h < 1 || h > k || i < 1 || i > n) stray++
      else if (seen[h, i]++) twice++
      else once++
      next
    }
    { stray++ }
    END { printf "%d %d %d", once, twice, stray }')
  read -r once twice stray <<<"$count"
  ((once == per * k && twice == 0 && stray == 0)) ||
    die "$transport, $k uploaders, round $round: of $((per * k)) entries the collector holds $once once, $twice more than once, and $stray others"
  r1=$(now_us)
  one=$(journalctl --directory="$out" -o cat _HOSTNAME=console-1 | wc -l)
  r2=$(now_us)
  last=$(journalctl --directory="$out" -o cat -n 10 | wc -l)
  r3=$(now_us)
  ((one == per && last == 10)) || die "$transport, $k uploaders: console-1 has $one entries of $per, the last 10 are $last"
  for ((i = 1; i <= k; i++)); do
    [[ -f $out/remote-$(uploader_address "$i").journal ]] ||
      die "$transport, $k uploaders: no file for uploader $i ($(uploader_address "$i")) in $(ls "$out")"
  done
  local files disk
  files=$(find "$out" -name '*.journal' | wc -l)
  disk=$(du -sk "$out" | cut -f1)

  kill "$collector"
  wait "$collector" || true
  running=()

  kids0=$(children_us "$work/times0")
  kids1=$(children_us "$work/times1")
  local us=$((t1 - t0))
  echo "$transport $k $round $((per * k)) $us $(((cpu1 - cpu0) * 1000000 / ticks)) $((kids1 - kids0)) $peak $files $disk $anon $threads $((r1 - r0)) $((r2 - r1)) $((r3 - r2))" >>"$results"
  say "$transport, $k uploaders, round $round: $((per * k)) entries in $((us / 1000)) ms," \
    "$((per * k * 1000000 / us)) a second; collector $(((cpu1 - cpu0) * 1000 / ticks)) ms CPU," \
    "peak RSS $((peak / 1024)) MiB ($((anon / 1024)) MiB anonymous at the end), $threads thread(s);" \
    "$files files of $((disk / 1024)) MiB, read in $(((r1 - r0) / 1000)) ms"
}

for ((round = 1; round <= rounds; round++)); do
  for transport in "${transports[@]}"; do
    for k in "${kinds[@]}"; do
      trial "$transport" "$k" "$round"
    done
  done
done

# ---- The table ----

say "done: $rounds rounds; times from the uploaders' start to the last one's exit"
echo
echo "| transport | uploaders | entries | entries/s, median | least | greatest | collector CPU ms / 1000 entries | collector busy | uploaders' CPU ms / 1000 entries | collector peak RSS MiB | anonymous | threads | collector files, MiB | read all, ms | one host's | last 10 |"
echo "|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|"
awk '
  function median(a, n,   i, j, v) {
    for (i = 2; i <= n; i++) { v = a[i]; for (j = i - 1; j >= 1 && a[j] > v; j--) a[j + 1] = a[j]; a[j + 1] = v }
    return n % 2 ? a[(n + 1) / 2] : (a[n / 2] + a[n / 2 + 1]) / 2
  }
  {
    g = $1 " " $2
    if (!(g in n)) { order[++groups] = g; entries[g] = $4; files[g] = $9; disk[g] = $10 }
    i = ++n[g]
    rate[g, i] = $4 * 1e6 / $5; cpu[g, i] = $6 / 1000 / ($4 / 1000); busy[g, i] = $6 / $5
    kids[g, i] = $7 / 1000 / ($4 / 1000)
    if ($8 > peak[g]) peak[g] = $8
    if ($11 > anon[g]) anon[g] = $11
    if ($12 > threads[g]) threads[g] = $12
    all[g, i] = $13 / 1000; host[g, i] = $14 / 1000; tail[g, i] = $15 / 1000
  }
  END {
    for (x = 1; x <= groups; x++) {
      g = order[x]; m = n[g]
      for (i = 1; i <= m; i++) { r[i] = rate[g, i]; c[i] = cpu[g, i]; b[i] = busy[g, i]; u[i] = kids[g, i]; ra[i] = all[g, i]; rh[i] = host[g, i]; rt[i] = tail[g, i] }
      med = median(r, m)
      split(g, key, " ")
      printf "| %s | %d | %d | %.0f | %.0f | %.0f | %.1f | %.0f%% | %.1f | %.0f | %.1f | %d | %d, %.0f | %.0f | %.0f | %.0f |\n",
        key[1], key[2], entries[g], med, r[1], r[m], median(c, m), 100 * median(b, m), median(u, m), peak[g] / 1024,
        anon[g] / 1024, threads[g], files[g], disk[g] / 1024, median(ra, m), median(rh, m), median(rt, m)
    }
  }' "$results"
