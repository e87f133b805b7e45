#!/usr/bin/env bash
# make install under a PREFIX and into a DESTDIR, then one make uninstall of
# both, which removes what they made; then an uninstall that cannot remove
# everything names what it could not, and fails. Works in a folder of its
# own, with a record of its own, so that a run leaves the tree's alone.
set -euo pipefail
cd "$(dirname "$0")/.."

work=$(mktemp -d)
# A record of its own, so that CI run in a working tree leaves an install made there alone.
record="$work/installed.txt"
if make install BUILD_DIR="$work/unbuilt" INSTALLED="$record" >"$work/said" 2>&1; then
  echo "make install with nothing built did not fail"; exit 1
fi
grep -q "run make server first" "$work/said" || { cat "$work/said"; exit 1; }
make install PREFIX="$work/prefix" INSTALLED="$record"
make install DESTDIR="$work/dest" PREFIX=/usr INSTALLED="$record"
(cd "$work" && find prefix dest -type f | sort)
for root in "$work/prefix" "$work/dest/usr"; do
  for file in bin/echo_zer_udp share/man/man1/echo_zer_udp.1 lib/systemd/system/echo_zer_udp.service; do
    test -f "$root/$file" || { echo "missing from the install: $root/$file"; exit 1; }
  done
done
grep -qxF "ExecStart=$work/prefix/bin/echo_zer_udp" "$work/prefix/lib/systemd/system/echo_zer_udp.service"
grep -qxF "ExecStart=/usr/bin/echo_zer_udp" "$work/dest/usr/lib/systemd/system/echo_zer_udp.service"
make uninstall INSTALLED="$record"
# The directories the installs made go too: the PREFIX made for them, and
# everything inside the DESTDIR.
test ! -e "$work/prefix" || { echo "left behind by make uninstall:"; find "$work/prefix"; exit 1; }
left=$(find "$work/dest" -mindepth 1)
test -z "$left" || { echo "left behind by make uninstall: $left"; exit 1; }
test ! -e "$record" || { echo "make uninstall kept its record"; exit 1; }

# An uninstall names what it cannot remove, and fails.
make install DESTDIR="$work/dest" PREFIX=/usr INSTALLED="$record"
gone="$work/dest/usr/share/man/man1/echo_zer_udp.1"
stuck="$work/dest/usr/bin/echo_zer_udp"
rm "$gone"
rm "$stuck" && mkdir "$stuck"
if make uninstall INSTALLED="$record" 2>"$work/said"; then
  echo "make uninstall did not fail"; exit 1
fi
if ! { grep -qF "$gone" "$work/said" && grep -qF "$stuck" "$work/said"; }; then
  cat "$work/said"
  exit 1
fi
test ! -e "$work/dest/usr/lib/systemd/system/echo_zer_udp.service" ||
  { echo "make uninstall stopped at the first failure"; exit 1; }
test "$(grep -v '/$' "$record")" = "$stuck" || { echo "recorded after the failure:"; cat "$record"; exit 1; }
grep -qxF "$work/dest/usr/bin/" "$record" || { echo "the directory left is not recorded:"; cat "$record"; exit 1; }
rm -rf "$work"
