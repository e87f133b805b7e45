#!/usr/bin/env bash
# The Debian package, as root on a Debian machine: built (make package),
# lintian clean, installed with its units verified and rated, removed with
# the administrator's choice kept, and purged.
set -euo pipefail
cd "$(dirname "$0")/.."

make package
deb=$(ls build/package/echo-zer-udp_*.deb)
lintian --fail-on error,warning "$deb"
DEBIAN_FRONTEND=noninteractive apt-get install -y "./$deb"
service=/lib/systemd/system/echo_zer_udp.service
socket=/lib/systemd/system/echo_zer_udp.socket
for unit in "$service" "$socket"; do
  test -f "$unit" || { echo "not installed by the package: $unit"; exit 1; }
done
systemd-analyze verify "$service" "$socket"
# Exposure is rated 0 to 10, the threshold in tenths: with its socket handed
# in, the service has no network of its own and rates 0.4.
systemd-analyze security --offline=true --threshold=4 "$service" | tail -n 1
# Installing enables nothing; the service is started by its socket only.
test "$(systemctl is-enabled echo_zer_udp.socket 2>/dev/null || true)" = disabled
test "$(systemctl is-enabled echo_zer_udp.service 2>/dev/null || true)" = static
# The administrator's choice outlives a removal and is forgotten by a purge.
systemctl enable echo_zer_udp.socket
link=/etc/systemd/system/sockets.target.wants/echo_zer_udp.socket
DEBIAN_FRONTEND=noninteractive apt-get remove -y echo-zer-udp
for gone in /usr/bin/echo_zer_udp "$service" "$socket" /usr/share/man/man1/echo_zer_udp.1.gz; do
  test ! -e "$gone" || { echo "left behind by apt-get remove: $gone"; exit 1; }
done
test -L "$link" || { echo "apt-get remove forgot that the socket was enabled"; exit 1; }
DEBIAN_FRONTEND=noninteractive apt-get purge -y echo-zer-udp
test ! -L "$link" || { echo "left behind by apt-get purge: $link"; exit 1; }
