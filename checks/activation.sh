#!/usr/bin/env bash
# The server handed its socket by systemd-socket-activate, without a service
# manager: checks/activation.sh SERVER (build/echo_zer_udp by default). As
# root: the run has a network namespace of its own.
set -euo pipefail
cd "$(dirname "$0")/.."
server=$(realpath "${1:-build/echo_zer_udp}")
# As the socket unit does, systemd-socket-activate binds the socket, waits for
# the first datagram and starts the server with the socket as descriptor 3,
# the datagram still in it. On another port than the server's own, so that
# only the socket handed in can hear it; in a network namespace of its own,
# so that the host's ports do not matter.
activated=$(mktemp -d -t echo_zer_udp-activated.XXXXXX)
# shellcheck disable=SC2016 # the inner shell expands them
unshare -n bash -euo pipefail -c '
  ip link set lo up
  systemd-socket-activate --datagram -l 127.0.0.1:50002 "$1" >"$2/out" 2>"$2/err" &
  server=$!
  for _ in $(seq 50); do [ -n "$(ss -Hnul "sport = :50002")" ] && break; sleep 0.1; done
  printf "kaixo\n" | socat -u - UDP-SENDTO:127.0.0.1:50002
  for _ in $(seq 50); do grep -q kaixo "$2/out" && break; sleep 0.1; done
  kill -TERM "$server" 2>/dev/null || true
  status=0
  wait "$server" || status=$?
  test "$status" = 143 || { echo "status $status, not ended by SIGTERM:"; cat -v "$2/err"; exit 1; }
' bash "$server" "$activated"
hyphens=$(printf -- '-%.0s' $(seq 60))
printf '\n%s\n%s\n%s\n\n\nZerbitzaria martxankaixo\n' "$hyphens" \
  "-----------------ECHO ZERBITZARIA---------------------------" "$hyphens" >"$activated/expected"
cmp "$activated/expected" "$activated/out" ||
  { echo "standard output, as handed the socket:"; cat -v "$activated/out"; echo; exit 1; }
rm -rf "$activated"
