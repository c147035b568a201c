#!/usr/bin/env bash
# dev_arguments.sh ROOT WORK: ./dev's arguments are checked before it installs or builds anything:
# a request for help prints the usage (exit 0), an unknown command or an argument a command does
# not take prints it and fails (exit 2), and a refusal of ./dev package takes a signed zip of an
# earlier run with it. Every program ./dev would install or build with is a stub here that notes
# its call, so a case that gets past the check is seen, and nothing is built or installed. ./dev
# runs as a copy in a tree of its own (so that its dist/ is this test's), from a caller's folder
# of its own (where the relative paths given are).
set -uo pipefail
root=$1 work=$2
rm -rf "$work"
tree=$work/tree caller=$work/caller
mkdir -p "$work/stubs" "$work/passing" "$tree/tools/deps" "$caller"
cp "$root/dev" "$tree/dev"
cp "$root"/tools/deps/*.txt "$tree/tools/deps/"
for program in cmake ctest dpkg dpkg-query apt-get sudo python3 wine; do
    printf '#!/bin/sh\necho "%s $*" >>"%s"\nexit 1\n' "$program" "$work/called" >"$work/stubs/$program"
    chmod +x "$work/stubs/$program"
done
# Stubs through which ./dev package gets as far as package.py, whose arguments are noted: every
# package is installed, i386 is a foreign architecture, every build succeeds.
# shellcheck disable=SC2016 # the stubs' own $1, not this script's
printf '#!/bin/sh\n[ "$1" != --print-foreign-architectures ] || echo i386\n' >"$work/passing/dpkg"
printf '#!/bin/sh\nprintf "install ok installed"\n' >"$work/passing/dpkg-query"
printf '#!/bin/sh\n' >"$work/passing/cmake"
printf '#!/bin/sh\necho "python3 $*" >>"%s"\n' "$work/package-py" >"$work/passing/python3"
for program in apt-get sudo; do
    printf '#!/bin/sh\necho "%s $*" >>"%s"\nexit 1\n' "$program" "$work/called" >"$work/passing/$program"
done
chmod +x "$work"/passing/*
# Files the signing options name: in the caller's folder, and one only in ./dev's tree, which a
# relative path must not find.
touch "$caller/signer.p12" "$caller/password" "$tree/tree-only.p12"
mkdir -p "$caller/signed"
# The tree's version, whose signed zip a refusal removes; another version's is another release.
echo 'project(Orvane VERSION 0.0.0 LANGUAGES CXX)' >"$tree/CMakeLists.txt"
stale=$tree/dist/orvane-0.0.0-windows-signed.zip
other=$tree/dist/orvane-9.9.9-windows-signed.zip

failed=0
# ARGUMENTS (words), the exit status, and texts the output must hold.
check() {
    local arguments=$1 code=$2 output status text problem=
    shift 2
    : >"$work/called"
    mkdir -p "$tree/dist" && touch "$stale" "$other"
    # shellcheck disable=SC2086 # the arguments are words
    output=$(cd "$caller" && PATH="$work/stubs:$PATH" timeout 60 "$tree/dev" $arguments 2>&1)
    status=$?
    [ "$status" -eq "$code" ] || problem="exit $status (expected $code)"
    for text in "$@"; do
        grep -qF -- "$text" <<<"$output" || problem+=" no \"$text\" in the output;"
    done
    [ -s "$work/called" ] && problem+=" it went on to install or build;"
    if [[ $arguments == package* ]] && [ "$code" -eq 2 ] && [ -e "$stale" ]; then
        problem+=" the earlier signed zip is still in dist/;"
    fi
    [ -e "$other" ] || problem+=" another version's signed zip was removed;"
    if [ -n "$problem" ]; then
        echo "FAILED: ./dev $arguments: $problem"
        echo "$output" | sed 's/^/  /'
        [ -s "$work/called" ] && sed 's/^/  called: /' "$work/called"
        failed=$((failed + 1))
    else
        echo "ok: ./dev $arguments: exit $status"
    fi
}

# passes_on ARGUMENTS PACKAGE_PY_ARGUMENTS: ./dev package with these options gets past its checks
# and runs package.py with those arguments (a relative path made the caller's).
passes_on() {
    local arguments=$1 expected="python3 packaging/package.py . build/win32 build/win64 dist${2:+ $2}" output status
    : >"$work/called"
    : >"$work/package-py"
    # shellcheck disable=SC2086 # the arguments are words
    output=$(cd "$caller" && PATH="$work/passing:$PATH" timeout 60 "$tree/dev" $arguments 2>&1)
    status=$?
    if [ "$status" -ne 0 ] || [ "$(cat "$work/package-py")" != "$expected" ] || [ -s "$work/called" ]; then
        echo "FAILED: ./dev $arguments: exit $status, expected package.py to run as"
        echo "  $expected"
        sed 's/^/  it ran: /' "$work/package-py"
        sed 's/^/  called: /' "$work/called"
        echo "$output" | sed 's/^/  /'
        failed=$((failed + 1))
    else
        echo "ok: ./dev $arguments: package.py gets the options, the paths the caller's"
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
check "frob" 2 './dev: unknown command "frob"' "$usage"
check "frob --busy" 2 './dev: unknown command "frob"' "$usage"
# package's signing options (a certificate that is there: the licence, as any file will do).
check "package --frob" 2 "./dev package: does not take --frob"
check "package --pkcs12" 2 "./dev package: --pkcs12 needs a value"
check "package --pkcs12 $work/missing.p12" 2 "./dev package: --pkcs12 $work/missing.p12: no such readable file"
check "package --cert $root/LICENSE" 2 "signing needs --pkcs12 FILE, or --cert FILE and --key FILE"
check "package --password-file $root/LICENSE" 2 "signing needs --pkcs12 FILE, or --cert FILE and --key FILE"
check "package --pkcs12 $root/LICENSE --key $root/LICENSE" 2 "give --pkcs12, or --cert and --key, not both"
# An unknown option with a value, the rest good: refused, not built.
check "package --pkcs12 $root/LICENSE --frob $root/LICENSE" 2 "./dev package: does not take --frob" "$usage"
check "package --pkcs12 $root/LICENSE --password-file missing" 2 \
    "./dev package: --password-file missing: no such readable file"
check "package --pkcs12 $caller" 2 "./dev package: --pkcs12 $caller: no such readable file"
check "package --pkcs12 tree-only.p12" 2 "./dev package: --pkcs12 tree-only.p12: no such readable file"
check "package --signed-binaries missing" 2 "./dev package: --signed-binaries missing: no such folder"
check "package --signed-binaries signed --url https://orvane.invalid" 2 \
    "./dev package: --signed-binaries takes binaries signed elsewhere: give it alone"
check "package --pkcs12 signer.p12 --ca-file password" 2 "./dev package: --ca-file goes with --signed-binaries"
check "package --pkcs11-module $root/LICENSE --pkcs12 $root/LICENSE" 2 "give --pkcs12, or --cert and --key, not both"
check "package --pkcs11-module $root/LICENSE --key pkcs11:object=signer" 2 \
    "signing needs --pkcs12 FILE, or --cert FILE and --key FILE"
passes_on "package --pkcs12 signer.p12 --password-file password --timestamp http://time.invalid --url https://orvane.invalid" \
    "--pkcs12 $caller/signer.p12 --password-file $caller/password --timestamp http://time.invalid --url https://orvane.invalid"
passes_on "package --cert $caller/signer.p12 --key ./password" \
    "--cert $caller/signer.p12 --key $caller/./password"
passes_on "package --pkcs11-module signer.p12 --cert pkcs11:token=orvane;object=signer --key pkcs11:object=signer --password-file password" \
    "--pkcs11-module $caller/signer.p12 --cert pkcs11:token=orvane;object=signer --key pkcs11:object=signer --password-file $caller/password"
passes_on "package --signed-binaries signed" "--signed-binaries $caller/signed"
passes_on "package --ca-file password --signed-binaries signed" "--ca-file $caller/password --signed-binaries $caller/signed"
passes_on "package" ""
if [ "$failed" -eq 0 ]; then
    echo "every case passed, 0 failed"
else
    echo "$failed failed"
    exit 1
fi
