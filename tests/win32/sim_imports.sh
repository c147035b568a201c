#!/usr/bin/env bash
# sim_imports.sh NM SIM_LIBRARY "ALLOWED..." IMPORT_LIBRARY...: the simulated stack calls no
# Windows service but those ALLOWED (its own lock and per-thread state, sim::ownServices()), and
# uses no thread_local, whose MinGW form asks GetLastError on every access. orvane-host's
# --simulate --probe rebinds orvane-host's own imports to the stack linked into it: a stack that
# called a rebound service would call itself. A service is any symbol an IMPORT_LIBRARY defines.
set -euo pipefail
nm=$1 library=$2 allowed=" $3 "
shift 3
services=$("$nm" --defined-only "$@" 2>/dev/null | awk 'NF >= 3 { print $3 }' | sort -u)
used=$("$nm" -u "$library" | awk '{ print $NF }' | sort -u)
failed=0
# The service's own name: without __imp_, and on i386 without the leading _ and the @N.
for symbol in $(comm -12 <(echo "$services") <(echo "$used")); do
    name=${symbol#__imp_}
    if [[ $name =~ ^_(.*)@[0-9]+$ ]]; then
        name=${BASH_REMATCH[1]}
    fi
    if [[ $allowed != *" $name "* ]]; then
        echo "FAILED: $(basename "$library") calls $name, which a module rebound to it may rebind"
        failed=1
    fi
done
if grep -q emutls <<<"$used"; then
    echo "FAILED: $(basename "$library") uses thread_local (emutls), which calls GetLastError"
    failed=1
fi
[ $failed -eq 0 ] && echo "ok $(basename "$library") calls only:$allowed"
if [ $failed -eq 0 ]; then echo "1 passed, 0 failed"; else echo "0 passed, 1 failed"; fi
exit $failed
