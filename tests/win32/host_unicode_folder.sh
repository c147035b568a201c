#!/usr/bin/env bash
# host_unicode_folder.sh WINE_RUN BIN WORK VERSION: orvane-host from a folder whose name no ANSI code page
# holds whole (Polish, Japanese and Greek in one name). A copy of orvane-host.exe and Orvane.dll in
# that folder loads the DLL beside it, and reads its version; the build's own orvane-host loads it
# there through --dll; a load that fails names the full path it tried, in UTF-8 when the output is
# not a console.
set -uo pipefail
wine_run=$1 bin=$2 work=$3 version=$4
# The command line reaches Wine in UTF-8 whatever the caller's locale.
export LC_ALL=C.UTF-8
name='Zażółć 日本 Ελλάδα'
rm -rf "$work"
mkdir -p "$work/$name"
cp "$bin/orvane-host.exe" "$bin/Orvane.dll" "$work/$name/"
# The build's own prefix, as every program of this build runs, whatever WINEPREFIX the caller has:
# the copy in the folder would otherwise get a prefix of its own beside it.
export WINEPREFIX=$(dirname "$bin")/wineprefix
passed=0 failed=0
expect() { # expect WHAT CODE TEXT COMMAND...: COMMAND exits CODE and prints a line holding TEXT
    local what=$1 code=$2 text=$3 output status
    shift 3
    output=$("$@" 2>&1)
    status=$?
    if [ "$status" -eq "$code" ] && grep -qF -- "$text" <<<"$output"; then
        echo "ok: $what"
        passed=$((passed + 1))
    else
        echo "FAILED: $what: exit $status (expected $code), expected a line with: $text"
        echo "$output" | sed 's/^/  /'
        failed=$((failed + 1))
    fi
}
cd "$work" || exit 1
reply='testExternal: "Orvane External Successfully Integrated." (word4 1, word5 0)'
expect "the DLL beside orvane-host in the folder" 0 "$reply" \
    "$wine_run" "$work/$name/orvane-host.exe" testExternal
expect "its version beside orvane-host in the folder" 0 "Orvane.dll $version" \
    "$wine_run" "$work/$name/orvane-host.exe" --version
expect "--dll into the folder, relative" 0 "$reply" \
    "$wine_run" "$bin/orvane-host.exe" --dll "$name/Orvane.dll" testExternal
expect "--simulate on the DLL in the folder" 0 'readLuminance: "2.048000"' \
    "$wine_run" "$bin/orvane-host.exe" --dll "$name\\Orvane.dll" --simulate readLuminance
expect "a missing DLL in the folder is named by its full path" 3 \
    ":${work//\//\\}\\$name\\NoSuch.dll: not found (error 2)" \
    "$wine_run" "$bin/orvane-host.exe" --dll "$name/NoSuch.dll"
echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
