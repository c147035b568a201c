#!/bin/bash
# Runs inside the e2e guest, started by its init: prepares the HID stack, then runs each
# scenario: the instrument (unless the scenario has none), the e2e test program under Wine, each
# under a hard time limit. Results go to /e2e/out: per scenario NAME.txt (the test's output),
# NAME.log (the instrument's log), and one line "NAME EXIT_CODE" in results; "done" ends it.
# A failing scenario does not stop the others; the init powers the guest off afterwards.
set -euo pipefail

in=/e2e/in
out=/e2e/out
work=/tmp/e2e # /run is noexec in the guest
program_limit=120
only=""
# shellcheck source=/dev/null
[ -f "$in/settings" ] && . "$in/settings"

say() { echo "e2e-guest: $*" | tee -a "$out/guest.log" >/dev/console; }
start_ms=$(($(date +%s%N) / 1000000))
elapsed() { echo "$(($(date +%s%N) / 1000000 - start_ms)) ms"; }

say "up after $(cut -d' ' -f1 /proc/uptime) s of guest time"
modprobe uhid || say "cannot load uhid"
modprobe hid-generic || say "cannot load hid-generic"
# Wine's HID bus hears of devices that come and go only through udev.
udevd=/usr/lib/systemd/systemd-udevd
[ -x "$udevd" ] || udevd=/lib/systemd/systemd-udevd
"$udevd" --daemon || say "udevd did not start"
udevadm trigger --action=add >/dev/null 2>&1 || true
udevadm settle --timeout=30 || true

# The programs run from the guest's own memory, not through the share.
rm -rf "$work"
mkdir -p "$work/logs"
cp -r "$in/." "$work/"
chmod +x "$work/e2e-instrument"

export HOME=/root WINEPREFIX=/root/.wine WINEARCH=win32 WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml="
winpath() { local p=${1//\//\\}; printf 'Z:%s' "$p"; }

for scenario in "$work"/scenarios/*.scn; do
    name=$(basename "$scenario" .scn)
    if [ -n "$only" ] && ! [[ " $only " == *" $name "* ]]; then
        continue
    fi
    log=$work/logs/$name.log
    : >"$log"
    instrument=""
    if ! grep -qE '^[[:space:]]*instrument[[:space:]]+none' "$scenario"; then
        timeout -k 5 "$program_limit" "$work/e2e-instrument" "$scenario" "$log" \
            2>"$work/logs/$name.instrument.txt" &
        instrument=$!
    fi
    say "$name: started at $(elapsed)"
    # Each scenario gets a fresh wineserver, so Wine's HID bus starts from the devices present.
    rc=0
    timeout -k 5 "$program_limit" wine "$work/orvane-e2e.exe" "$(winpath "$scenario")" \
        "$(winpath "$log")" >"$work/logs/$name.txt" 2>&1 || rc=$?
    if [ "$rc" = 124 ]; then
        echo "FAIL the test program ran out of its ${program_limit} s" >>"$work/logs/$name.txt"
    fi
    if [ -n "$instrument" ]; then
        kill -TERM "$instrument" 2>/dev/null || true
        irc=0
        wait "$instrument" || irc=$?
        if [ "$irc" != 0 ]; then
            echo "FAIL the instrument exited with $irc: $(cat "$work/logs/$name.instrument.txt")" \
                >>"$work/logs/$name.txt"
            rc=1
        fi
    fi
    wineserver -k >/dev/null 2>&1 || true
    wineserver -w >/dev/null 2>&1 || true
    cp "$work/logs/$name".* "$out/"
    echo "$name $rc" >>"$out/results"
    say "$name: exit $rc at $(elapsed)"
done
echo done >>"$out/results"
sync
