#!/usr/bin/env bash
# expect_match.sh RUNNER CODE REGEX PROGRAM ARGS...: passes when PROGRAM, run through RUNNER,
# exits with CODE and its output (standard output and error) matches REGEX somewhere, as CTest's
# PASS_REGULAR_EXPRESSION would match it ('.' matches a line end too). CTest's own property looks
# at the output alone: a program that crashes after its last line, or exits 1 having printed it,
# would pass. RUNNER is cmake/wine-run.sh for a Windows program, env for any other.
set -uo pipefail
if [ $# -lt 4 ]; then
    echo "usage: expect_match.sh RUNNER CODE REGEX PROGRAM [ARGUMENT...]" >&2
    exit 2
fi
runner=$1 code=$2 pattern=$3
shift 3
output=$("$runner" "$@" 2>&1)
status=$?
printf '%s\n' "$output"
failed=0
if [ "$status" -ne "$code" ]; then
    echo "FAILED: exit status $status, expected $code"
    failed=1
fi
if ! python3 -c 'import re, sys; sys.exit(0 if re.search(sys.argv[1], sys.stdin.read(), re.S) else 1)' \
    "$pattern" <<<"$output"; then
    echo "FAILED: the output does not match: $pattern"
    failed=1
fi
exit $failed
