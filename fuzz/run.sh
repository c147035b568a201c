#!/bin/sh
# Runs orvane_fuzz for a bounded time from the seed corpus.
#   run.sh FUZZER SEED_CORPUS WORK_DIR [more libFuzzer options]
# 60 s when CI=true, 15 s otherwise; ORVANE_FUZZ_SECONDS overrides both. The seed corpus is only
# read: new inputs go to WORK_DIR/corpus, and a failing input to WORK_DIR/ as crash-*. The run's
# length is a budget, not a check: a slower machine tries fewer inputs. An input still running
# after 60 s is a hang (every wait is on the virtual clock; the slowest input takes well under a
# second here, even under the sanitizers) and is kept as timeout-*.
set -eu
fuzzer=$1
seeds=$2
work=$3
shift 3
if [ -n "${ORVANE_FUZZ_SECONDS:-}" ]; then
    seconds=$ORVANE_FUZZ_SECONDS
elif [ "${CI:-}" = true ]; then
    seconds=60
else
    seconds=15
fi
mkdir -p "$work/corpus"
exec "$fuzzer" -max_total_time="$seconds" -timeout=60 -rss_limit_mb=2048 -print_final_stats=1 -print_funcs=0 -close_fd_mask=1 \
    -artifact_prefix="$work/" "$@" "$work/corpus" "$seeds"
