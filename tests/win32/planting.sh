#!/usr/bin/env bash
# planting.sh RUNNER WORKDIR PLANTED_HID PLANTING_TEST ORVANE_DLL ORVANE_HOST: a planted hid.dll
# (planted_hid.cpp, which marks its loading with a file beside itself) is put where the search path
# would find it: beside a host program and beside Orvane.dll, which the host loads by its full path
# with LOAD_WITH_ALTERED_SEARCH_PATH (the DLL's folder is searched first); beside a host alone,
# which loads the DLL from another folder with the standard search order (the host's folder is
# searched first); and beside orvane-host.exe, which runs every function and --probe. No planted
# copy may be loaded.
set -uo pipefail
runner=$1 work=$2 planted=$3 host=$4 dll=$5 tool=$6
rm -rf "$work"
mkdir -p "$work/host" "$work/dll" "$work/plain-host" "$work/plain-dll" "$work/tool"
cp "$host" "$planted" "$work/host/"
cp "$dll" "$planted" "$work/dll/"
cp "$host" "$planted" "$work/plain-host/"
cp "$dll" "$work/plain-dll/"
cp "$tool" "$dll" "$planted" "$work/tool/"
windows() { echo "Z:$(readlink -f "$1" | tr / '\\')"; }
failed=0

"$runner" "$work/host/$(basename "$host")" "$(windows "$work/dll/Orvane.dll")" || failed=1
"$runner" "$work/plain-host/$(basename "$host")" "$(windows "$work/plain-dll/Orvane.dll")" plain ||
    failed=1

# orvane-host: its own folder is the first the search path looks in.
(cd "$work/tool" && "$runner" "$work/tool/orvane-host.exe" readLuminance lightLED testExternal)
(cd "$work/tool" && "$runner" "$work/tool/orvane-host.exe" --probe >/dev/null)
# The mark is named as the loader named the module (HID.DLL for an import written so).
if ls "$work/tool" | grep -qix 'hid\.dll\.loaded'; then
    echo "FAILED: planted hid.dll beside orvane-host.exe: LOADED"
    failed=1
else
    echo "planted hid.dll beside orvane-host.exe: never loaded"
fi
if [ $failed -eq 0 ]; then echo "1 passed, 0 failed"; else echo "0 passed, 1 failed"; fi
exit $failed
