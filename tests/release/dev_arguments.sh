#!/usr/bin/env bash
# dev_arguments.sh ROOT WORK: ./dev's arguments are checked before it installs or builds anything:
# a request for help prints the usage (exit 0), an argument a command does not take prints it and
# fails (exit 2). Every program ./dev would install or build with is a stub here that notes its
# call, so a case that gets past the check is seen, and nothing is built or installed.
set -uo pipefail
root=$1 work=$2
rm -rf "$work"
mkdir -p "$work/stubs"
for program in cmake ctest dpkg dpkg-query apt-get sudo python3 wine; do
    printf '#!/bin/sh\necho "%s $*" >>"%s"\nexit 1\n' "$program" "$work/called" >"$work/stubs/$program"
    chmod +x "$work/stubs/$program"
done

failed=0
# ARGUMENTS (words), the exit status, and a text the output must hold.
check() {
    local arguments=$1 code=$2 text=$3 output status
    : >"$work/called"
    # shellcheck disable=SC2086 # the arguments are words
    output=$(PATH="$work/stubs:$PATH" timeout 60 "$root/dev" $arguments 2>&1)
    status=$?
    if [ "$status" -ne "$code" ] || ! grep -qF -- "$text" <<<"$output" || [ -s "$work/called" ]; then
        echo "FAILED: ./dev $arguments: exit $status (expected $code)"
        echo "$output" | sed 's/^/  /'
        [ -s "$work/called" ] && sed 's/^/  called: /' "$work/called"
        failed=$((failed + 1))
    else
        echo "ok: ./dev $arguments: exit $status"
    fi
}
usage="usage: ./dev COMMAND"
check "--help" 0 "$usage"
check "-h" 0 "$usage"
check "run --help" 0 "$usage"
check "run -h" 0 "$usage"
check "test --help" 0 "$usage"
check "test --busy -h" 0 "$usage"
check "bench --help" 0 "$usage"
check "soak -h" 0 "$usage"
check "package --help" 0 "$usage"
check "deps --help" 0 "$usage"
check "run --frob" 2 "./dev run: does not take --frob"
check "bench extra" 2 "./dev bench: does not take extra"
check "deps nonsense" 2 "./dev deps: does not take nonsense"
check "test --busy again" 2 "./dev test: does not take --busy again"
check "frob" 2 "$usage"
# package's signing options (a certificate that is there: the licence, as any file will do).
check "package --frob" 2 "./dev package: does not take --frob"
check "package --pkcs12" 2 "./dev package: --pkcs12 needs a value"
check "package --pkcs12 $work/missing.p12" 2 "./dev package: --pkcs12 $work/missing.p12: no such readable file"
check "package --cert $root/LICENSE" 2 "signing needs --pkcs12 FILE, or --cert FILE and --key FILE"
check "package --password-file $root/LICENSE" 2 "signing needs --pkcs12 FILE, or --cert FILE and --key FILE"
check "package --pkcs12 $root/LICENSE --key $root/LICENSE" 2 "give --pkcs12, or --cert and --key, not both"
if [ "$failed" -eq 0 ]; then
    echo "every case passed, 0 failed"
else
    echo "$failed failed"
    exit 1
fi
