#!/usr/bin/env bash
# expect_exit.sh RUNNER CODE PATTERN PROGRAM ARGS...: passes when PROGRAM, run through RUNNER,
# exits with CODE and its output contains PATTERN.
set -uo pipefail
runner=$1 code=$2 pattern=$3
shift 3
output=$("$runner" "$@" 2>&1)
status=$?
echo "$output"
if [ "$status" -ne "$code" ]; then
    echo "FAILED: exit status $status, expected $code"
    exit 1
fi
if ! grep -qF -- "$pattern" <<<"$output"; then
    echo "FAILED: output lacks \"$pattern\""
    exit 1
fi
