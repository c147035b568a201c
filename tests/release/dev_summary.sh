#!/usr/bin/env bash
# dev_summary.sh ROOT WORK: ./dev test's closing line counts what CTest itself says: a skipped or
# disabled test, and a stage that ran no test, are skipped, never passed; under CI (CI=true) a
# skip is a failure, so the run fails. ./dev runs as a copy in a tree of its own, every program it
# would install, build or test with a stub: ctest prints a canned log for each preset (CTest's own
# words, as CTest 3.25 prints them) and exits with its status.
set -uo pipefail
root=$1 work=$2
rm -rf "$work"
tree=$work/tree stubs=$work/stubs canned=$work/canned
mkdir -p "$stubs" "$canned" "$tree/tools/deps" "$tree/e2e/vm"
cp "$root/dev" "$tree/dev"
cp "$root"/tools/deps/*.txt "$tree/tools/deps/"
# The npm packages are taken as installed: the lock and its stamp alike.
mkdir -p "$tree/tests/release/sbom/node_modules"
echo '{}' >"$tree/tests/release/sbom/package-lock.json"
cp "$tree/tests/release/sbom/package-lock.json" "$tree/tests/release/sbom/node_modules/.orvane-lock"
# The busy cores are not this test's: the command alone.
printf '#!/bin/sh\nexec "$@"\n' >"$tree/e2e/vm/busy-cores.sh"
# shellcheck disable=SC2016 # the stubs' own $1, not this script's
printf '#!/bin/sh\n[ "$1" != --print-foreign-architectures ] || echo i386\n' >"$stubs/dpkg"
printf '#!/bin/sh\nprintf "install ok installed"\n' >"$stubs/dpkg-query"
printf '#!/bin/sh\n' >"$stubs/cmake"
for program in apt-get sudo; do
    printf '#!/bin/sh\necho "%s called" >&2\nexit 1\n' "$program" >"$stubs/$program"
done
# ctest --preset NAME: the canned log NAME.log, or a passing one; the status NAME.rc, or 0.
# shellcheck disable=SC2016
printf '#!/bin/sh\nf="%s/$2"\nif [ -f "$f.log" ]; then cat "$f.log"; else printf "100%%%% tests passed, 0 tests failed out of 3\\n"; fi\n[ ! -f "$f.rc" ] || exit "$(cat "$f.rc")"\n' \
    "$canned" >"$stubs/ctest"
chmod +x "$stubs"/* "$tree/e2e/vm/busy-cores.sh"

failed=0
# NAME CI EXPECTED_STATUS EXPECTED_LAST_LINE: ./dev test with the canned logs of now.
expect() {
    local name=$1 ci=$2 code=$3 line=$4 output status last
    output=$(cd "$tree" && PATH="$stubs:$PATH" CI=$ci timeout 60 ./dev test 2>&1)
    status=$?
    last=$(tail -n 1 <<<"$output")
    if [ "$status" -ne "$code" ] || [ "$last" != "$line" ]; then
        echo "FAILED: $name (CI=$ci): exit $status, expected $code; last line \"$last\", expected \"$line\""
        echo "$output" | sed -n '/== Summary ==/,$p' | sed 's/^/  /'
        failed=$((failed + 1))
    else
        echo "ok: $name (CI=$ci): \"$last\", exit $status"
    fi
}

# Every stage passes: 3 tests each, 8 stages (the e2e stage twice).
expect "every stage passes" "" 0 "24 passed, 0 failed, 0 skipped"
expect "every stage passes" true 0 "24 passed, 0 failed, 0 skipped"

# The e2e stage's VM cannot run here: run-vm.sh exits 77, CTest says Skipped and counts it among
# the passed.
cat >"$canned/e2e.log" <<'EOF'
    Start 1: e2e.win64-build
1/2 Test #1: e2e.win64-build ..................   Passed    0.10 sec
    Start 2: e2e
2/2 Test #2: e2e ..............................***Skipped   0.20 sec

100% tests passed, 0 tests failed out of 2

Total Test time (real) =   0.31 sec

The following tests did not run:
	  2 - e2e (Skipped)
EOF
# Each e2e run: 1 passed, 1 skipped; the other six stages 18 passed.
expect "qemu missing" "" 0 "20 passed, 0 failed, 2 skipped"
expect "qemu missing" true 1 "20 passed, 2 failed, 0 skipped"

# A disabled test (outside CTest's count) and a stage that ran no test at all.
cat >"$canned/native.log" <<'EOF'
100% tests passed, 0 tests failed out of 2

The following tests did not run:
	  3 - slow_case (Disabled)
EOF
printf 'No tests were found!!!\n' >"$canned/tsan.log"
expect "a disabled test, a stage with no test" "" 0 "16 passed, 0 failed, 4 skipped"
expect "a disabled test, a stage with no test" true 1 "16 passed, 4 failed, 0 skipped"

# A failed test fails the run either way, and is counted once.
cat >"$canned/win32.log" <<'EOF'
67% tests passed, 1 tests failed out of 3

The following tests FAILED:
	  2 - win32.turn (Failed)
Errors while running CTest
EOF
printf '8\n' >"$canned/win32.rc"
expect "a failed test" "" 1 "15 passed, 1 failed, 4 skipped"

if [ "$failed" -eq 0 ]; then
    echo "every case passed, 0 failed"
else
    echo "$failed failed"
    exit 1
fi
