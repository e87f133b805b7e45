#!/usr/bin/env bash
# The package's autopkgtest (debian/tests) against the .deb that make package
# built in build/package/, as root on a Debian machine, on autopkgtest's null
# backend: this machine is the testbed. Its units test needs systemd as the
# service manager and skips without it, as in a container; the system test
# runs it in a guest where systemd is PID 1. The package is purged after.
set -euo pipefail
cd "$(dirname "$0")/.."
# shellcheck source=vm/say.sh
. vm/say.sh
command -v autopkgtest >/dev/null || die "needs autopkgtest (apt-get install autopkgtest)"
debs=(build/package/echo-zer-udp_*.deb)
[[ -e ${debs[0]} ]] || die "no package in build/package/: make package first"
summary=$(mktemp)
trap 'rm -f "$summary"' EXIT
status=0
autopkgtest --no-built-binaries --summary-file="$summary" "${debs[@]}" . -- null || status=$?
DEBIAN_FRONTEND=noninteractive apt-get purge -y -q echo-zer-udp >/dev/null
cat "$summary"
units=PASS
[[ -d /run/systemd/system ]] || units=SKIP
# Status 2: a test skipped, which only the units test may, and only here.
if ! grep -q '^server  *PASS' "$summary" || ! grep -q "^units  *$units" "$summary" || ((status != 0 && status != 2)); then
  die "autopkgtest failed (status $status; the units test should $units)"
fi
say "autopkgtest passed (units: $units)"
