#!/usr/bin/env bash
# make lint's check that every list of the architectures agrees with the one
# table in guest/guests.sh: the package's Architecture field, the documents'
# lists, and the seccomp tables' rows in docs/security.md. Adding an
# architecture is a line there; this names whatever else still lacks it.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
# shellcheck source=vm/say.sh
. "$top/vm/say.sh"
# shellcheck source=guest/guests.sh
. "$top/guest/guests.sh"

mapfile -t arches < <(printf '%s\n' "${guest_arches[@]}" | cut -d ' ' -f 1)
failed=0
# missing WHERE WORDS...: says which architectures WORDS lack.
missing() {
  local where=$1 arch
  shift
  for arch in "${arches[@]}"; do
    [[ " $* " == *" $arch "* ]] || { echo "$where does not name $arch (guest/guests.sh)"; failed=1; }
  done
}

control=$(sed -n 's/^Architecture: //p' "$top/debian/control")
missing debian/control "$control"
[[ $(wc -w <<<"$control") == "${#arches[@]}" ]] ||
  { echo "debian/control names other architectures than guest/guests.sh: $control"; failed=1; }
# The documents' lists, as sentences: each word of them, commas and "or" aside.
words() { tr ',.`' '   ' | tr -s ' \n' '  '; }
missing "docs/install.md's needs" "$(sed -n '/^- Linux on one of the package/,/^- CMake/p' "$top/docs/install.md" | words)"
missing "docs/install.md's cross builds" "amd64 $(sed -n '/cross-builds the package for another/,/^$/p' "$top/docs/install.md" | words)"
missing "docs/testing.md's ARCH" "$(sed -n '/^- ARCH is one of/,/^$/p' "$top/docs/testing.md" | words)"
# shellcheck disable=SC2016 # backquotes of Markdown, not of the shell
missing "docs/security.md's table" "$(sed -n 's/^| \([a-z0-9, ]*\) | `[0-9a-f]*` |.*/\1/p' "$top/docs/security.md" | words)"
exit "$failed"
