#!/bin/sh
# Runs a test program under a memory limit of its own, so that one that runs away (a loop that
# allocates for ever) is stopped by its own failure, not by the machine it shares.
#   limit-memory.sh address|rss MEGABYTES PROGRAM [ARGUMENTS...]
# address: its address space is limited (ulimit -v); an allocation beyond it fails.
# rss: for a program built with a sanitizer, which reserves terabytes of address space for its
# shadow memory: the sanitizer's own background check ends the program once its resident memory
# passes the limit.
set -eu
mode=$1
megabytes=$2
shift 2
case $mode in
address) ulimit -v $((megabytes * 1024)) ;;
rss)
    export ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}hard_rss_limit_mb=$megabytes"
    export TSAN_OPTIONS="${TSAN_OPTIONS:+$TSAN_OPTIONS:}hard_rss_limit_mb=$megabytes"
    ;;
*)
    echo "limit-memory.sh: mode is address or rss, not $mode" >&2
    exit 2
    ;;
esac
exec "$@"
