# shellcheck shell=bash
# What the scripts say, sourced first by each: a line with the seconds since
# the script started, and the line it gives up with, status 2.
started=${EPOCHREALTIME/[.,]/}
elapsed() { local us=$((${EPOCHREALTIME/[.,]/} - started)); printf '%d.%d' $((us / 1000000)) $((us / 100000 % 10)); }
say() { printf '[%6ss] %s\n' "$(elapsed)" "$*"; }
die() { say "FAILED: $*" >&2; exit 2; }
