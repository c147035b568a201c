#!/usr/bin/env bash
# Runs a command beside one busy loop per core, as on a machine that is compiling something else:
# the e2e checks judge events, never how fast the machine is, so they must pass like this too.
#
# Usage: busy-cores.sh COMMAND [ARGUMENT...]
# Exits with the command's exit code. Each loop is bounded (E2E_BUSY_TIME_LIMIT seconds, 1800) and
# all of them are stopped, by their process IDs, when the command ends or this script is stopped.
set -euo pipefail

[ $# -ge 1 ] || { echo "usage: busy-cores.sh COMMAND [ARGUMENT...]" >&2; exit 2; }
bound=${E2E_BUSY_TIME_LIMIT:-1800}
loops=()
stop_loops() {
    local pid
    for pid in "${loops[@]}"; do
        kill -TERM "$pid" 2>/dev/null || true
    done
    for pid in "${loops[@]}"; do
        wait "$pid" 2>/dev/null || true
    done
    loops=()
}
trap stop_loops EXIT
trap 'stop_loops; exit 130' INT
trap 'stop_loops; exit 143' TERM

cores=$(nproc)
for ((i = 0; i < cores; i++)); do
    timeout "$bound" bash -c 'while :; do :; done' &
    loops+=($!)
done
echo "busy-cores: $cores busy loops beside: $*"
status=0
"$@" || status=$?
stop_loops
echo "busy-cores: stopped the $cores loops"
exit $status
