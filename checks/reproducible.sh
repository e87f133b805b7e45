#!/usr/bin/env bash
# The Debian package built twice from the same source, in two folders of
# different depths, at different times, with a different umask, locale and
# time zone: the .deb files must be byte for byte the same. The first build
# runs the tests, as a package build does; its log must show the hardening
# flags on every compile and link (blhc). As root on a Debian machine, or
# as a user who can build the package.
set -euo pipefail
cd "$(dirname "$0")/.."
# shellcheck source=vm/say.sh
. vm/say.sh
command -v blhc >/dev/null || die "needs blhc (apt-get install blhc)"
work=$(mktemp -d -t echo_zer_udp-reproducible.XXXXXX)
trap 'rm -rf "$work"' EXIT
first=$work/first second=$work/second/a/deeper/folder
mkdir -p "$first" "$second"
for tree in "$first" "$second"; do
  tar --exclude='./build*' --exclude=./.git -cf - . | tar -xf - -C "$tree"
done

say "first build, with the tests: umask 022, LC_ALL=C.UTF-8, TZ=UTC ($first)"
(cd "$first" && umask 022 && LC_ALL=C.UTF-8 TZ=UTC make package) >"$work/first.log" 2>&1 ||
  { tail -n 30 "$work/first.log"; die "the first build failed"; }
say "second build: umask 002, LC_ALL=C, TZ=Pacific/Kiritimati ($second)"
(cd "$second" && umask 002 && LC_ALL=C TZ=Pacific/Kiritimati DEB_BUILD_OPTIONS=nocheck make package) \
  >"$work/second.log" 2>&1 || { tail -n 30 "$work/second.log"; die "the second build failed"; }

failed=0
for deb in "$first"/build/package/*.deb; do
  name=${deb##*/}
  read -r sum _ < <(sha256sum "$deb")
  if [[ ! -e $second/build/package/$name ]]; then
    say "only the first build made $name"
    failed=1
    continue
  fi
  read -r again _ < <(sha256sum "$second/build/package/$name")
  say "$name: $sum"
  [[ $sum == "$again" ]] || { say "  the second build's differs: $again"; failed=1; }
done
((failed == 0)) || die "the two builds differ"
# CMake's progress lines ("[ 3%] Building CXX object ...") can come apart
# from their commands in a parallel build; each command is in the log all the
# same (debhelper builds with VERBOSE=1), and blhc checks those.
blhc --all --ignore-line '\[ *[0-9]+%\] (Building|Linking) .*' "$work/first.log" ||
  die "blhc: the build log lacks a hardening flag (above)"
say "the two builds are the same; blhc finds every hardening flag"
