#!/usr/bin/env bash
# The Debian package built as a release's own builders build it, as root on
# a Debian machine: checks/package-on.sh RELEASE [ARCH...] (trixie by
# default). In a plain root file system of that release (mmdebstrap's buildd
# variant with debhelper, cmake, GoogleTest and lintian, made once and kept
# in the virtual machines' cache), with /proc and nothing else mounted, `make
# package` builds it and runs the tests; then each ARCH is cross-built there
# as that release cross-builds (`make package PACKAGE_ARCH=ARCH`, its
# crossbuild-essential-ARCH installed in the root the first time). Lintian of
# that release, pedantic, must find no error and no warning in any of them.
# The packages land in build/package-RELEASE/.
set -euo pipefail
cd "$(dirname "$0")/.."
top=$PWD
# shellcheck source=vm/say.sh
. vm/say.sh
release=${1:-trixie}
shift $(($# ? 1 : 0))
arches=("$@")
cache=${ECHO_ZER_UDP_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/echo_zer_udp}
root=$cache/build-$release
mkdir -p "$cache"
exec 9>"$cache/.build-$release.lock"
flock -w 1200 9 || die "another run held $cache/.build-$release.lock for 20 minutes"
if [[ ! -e $root/.done ]]; then
  command -v mmdebstrap >/dev/null || die "needs mmdebstrap (apt-get install mmdebstrap)"
  say "making the $release build root: mmdebstrap --variant=buildd ($root)"
  rm -rf "$root" "$root.part"
  timeout 1800 mmdebstrap --quiet --variant=buildd --include=debhelper,cmake,libgtest-dev,lintian \
    "$release" "$root.part" >"$cache/build-$release.log" 2>&1 ||
    { tail -n 20 "$cache/build-$release.log" >&2; die "mmdebstrap $release failed"; }
  mv "$root.part" "$root" && touch "$root/.done"
fi
for arch in "${arches[@]}"; do
  [[ -e $root/.cross-$arch ]] && continue
  say "installing crossbuild-essential-$arch in the $release build root"
  chroot "$root" sh -c "apt-get update -q && DEBIAN_FRONTEND=noninteractive \
    apt-get install -y -q --no-install-recommends crossbuild-essential-$arch" >>"$cache/build-$release.log" 2>&1 ||
    { tail -n 20 "$cache/build-$release.log" >&2; die "crossbuild-essential-$arch did not install in the $release root"; }
  touch "$root/.cross-$arch"
done
src=$root/tmp/echo_zer_udp
rm -rf "$src" && mkdir -p "$src"
tar --exclude='./build*' --exclude=./.git -cf - . | tar -xf - -C "$src"
say "make package in the $release root, as root"
# A mount namespace of its own: /proc is mounted for the build and gone with it.
# shellcheck disable=SC2016 # the inner shell expands them
unshare -m sh -euc '
  mount -t proc proc "$1/proc"
  chroot "$1" sh -euc "cd /tmp/echo_zer_udp && make package && \
    lintian --pedantic --fail-on error,warning build/package/echo-zer-udp_*.deb"
' sh "$root" || die "the package did not build or pass lintian in the $release root"
rm -rf "$top/build/package-$release" && mkdir -p "$top/build/package-$release"
cp "$src"/build/package/*.deb "$top/build/package-$release/"
for arch in "${arches[@]}"; do
  say "make package PACKAGE_ARCH=$arch in the $release root, as root"
  # shellcheck disable=SC2016 # the inner shell expands them
  unshare -m sh -euc '
    mount -t proc proc "$1/proc"
    chroot "$1" sh -euc "cd /tmp/echo_zer_udp && make package BUILD_DIR=build-$2 PACKAGE_ARCH=$2 >build-$2.log 2>&1 || \
      { cat build-$2.log; exit 1; }
      lintian --pedantic --fail-on error,warning build-$2/package/echo-zer-udp_*_$2.deb"
  ' sh "$root" "$arch" || die "the $arch package did not build or pass lintian in the $release root"
  cp "$src/build-$arch"/package/*.deb "$top/build/package-$release/"
done
rm -rf "$src"
say "built in the $release root: $(cd "$top/build/package-$release" && echo *.deb)"
