#!/usr/bin/env bash
# The package's autopkgtest (debian/tests) against the .deb that make package
# built in build/package/, as root on a Debian machine, on autopkgtest's null
# backend: this machine is the testbed. The package is purged after.
set -euo pipefail
cd "$(dirname "$0")/.."
# shellcheck source=vm/say.sh
. vm/say.sh
command -v autopkgtest >/dev/null || die "needs autopkgtest (apt-get install autopkgtest)"
debs=(build/package/echo-zer-udp_*.deb)
[[ -e ${debs[0]} ]] || die "no package in build/package/: make package first"
status=0
autopkgtest --no-built-binaries "${debs[@]}" . -- null || status=$?
DEBIAN_FRONTEND=noninteractive apt-get purge -y -q echo-zer-udp >/dev/null
((status == 0)) || die "autopkgtest failed (status $status)"
say "autopkgtest passed"
