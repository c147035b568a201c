#!/bin/bash
# Runs inside the e2e guest, started by its init: prepares the HID stack, then runs each
# scenario for each build on the share (win32, win64): the instrument (unless the scenario has
# none), that build's e2e test program under that build's Wine, each under a hard time limit.
# Results go to /e2e/out, per run BUILD.NAME: BUILD.NAME.txt (the test's output), BUILD.NAME.log
# (the instrument's log), and one line "BUILD.NAME EXIT_CODE" in results; "done" ends it.
# A failing scenario does not stop the others; the init powers the guest off afterwards.
set -euo pipefail

in=/e2e/in
out=/e2e/out
work=/tmp/e2e # /run is noexec in the guest
program_limit=120
builds="win32"
only=""
skip=""
wine_debug=""
repeat=1
round="" # "" in the first round of the scenarios, ".rK" in the K-th after it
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

# Transparent huge pages would make a process's resident memory, which is what Wine reports as
# its private bytes, jump by 2 MB at a time; the soak compares that figure within a margin.
echo never >/sys/kernel/mm/transparent_hugepage/enabled 2>/dev/null || say "THP stays on"

# The programs run from the guest's own memory, not through the share.
rm -rf "$work"
mkdir -p "$work/logs"
cp -r "$in/." "$work/"
chmod +x "$work/e2e-instrument"

# One win64 prefix for both builds; the program's build picks the loader, as on the host.
export HOME=/root WINEPREFIX=/root/.wine WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml="
winpath() { local p=${1//\//\\}; printf 'Z:%s' "$p"; }

# loader BUILD: the Wine loader for that build's programs.
loader() {
    case $1 in
    win64) echo /usr/lib/wine/wine64 ;;
    *) echo /usr/lib/wine/wine ;;
    esac
}

# run_scenario BUILD SCENARIO_FILE. BUILD "mixed": process P of the scenario is a program of the
# P-th build on the share, taken in turn (win32, win64, win32, ...).
run_scenario() {
    local build=$1 scenario=$2
    local -a mine
    read -r -a mine <<<"$builds"
    local name
    name=$build.$(basename "$scenario" .scn)$round
    local log=$work/logs/$name.log
    : >"$log"
    local instrument=""
    if ! grep -qE '^[[:space:]]*instrument[[:space:]]+none' "$scenario"; then
        timeout -k 5 "$program_limit" "$work/e2e-instrument" "$scenario" "$log" \
            2>"$work/logs/$name.instrument.txt" &
        instrument=$!
    fi
    say "$name: started at $(elapsed)"
    # Some scenarios run several host processes at once; each is told which one it is.
    local processes
    processes=$(sed -n 's/^[[:space:]]*processes[[:space:]]\{1,\}\([0-9]\{1,\}\).*/\1/p' "$scenario")
    processes=${processes:-1}
    local p pids=() rc=0 prc each program stuck=""
    for ((p = 0; p < processes; p++)); do
        each=$build
        [ "$build" != mixed ] || each=${mine[p % ${#mine[@]}]}
        # The watch scenario has a program of its own (win32/watch_e2e.cpp).
        program=orvane-e2e.exe
        ! grep -qE '^[[:space:]]*check[[:space:]]+watch([[:space:]]|$)' "$scenario" ||
            program=orvane-e2e-watch.exe
        timeout -k 5 "$program_limit" "$(loader "$each")" "$work/$each/$program" \
            "$(winpath "$scenario")" "$(winpath "$log")" "$p" >"$work/logs/$name.p$p" 2>&1 &
        pids+=($!)
    done
    : >"$work/logs/$name.txt"
    for ((p = 0; p < processes; p++)); do
        prc=0
        wait "${pids[$p]}" || prc=$?
        [ "$processes" = 1 ] || echo "== process $p" >>"$work/logs/$name.txt"
        cat "$work/logs/$name.p$p" >>"$work/logs/$name.txt"
        rm -f "$work/logs/$name.p$p"
        if [ "$prc" = 124 ]; then
            echo "FAIL the test program ran out of its ${program_limit} s" >>"$work/logs/$name.txt"
        fi
        case $prc in
        0) ;;
        75) stuck=${stuck:-after} ;;
        76) stuck=before ;;
        *) rc=$prc ;;
        esac
    done
    if [ -n "$instrument" ]; then
        kill -TERM "$instrument" 2>/dev/null || true
        local irc=0
        wait "$instrument" || irc=$?
        if [ "$irc" != 0 ]; then
            echo "FAIL the instrument exited with $irc: $(cat "$work/logs/$name.instrument.txt")" \
                >>"$work/logs/$name.txt"
            rc=1
        fi
    fi
    # Wine's bus found stuck (a destroyed device still listed, or no report of a listed one
    # reaching the test program's own read handle) while every check of the DLL passed: a fresh
    # Wine session before the next scenario; and a scenario that found it so before the DLL was
    # called runs again on it, once (the DLL had done nothing that a second run could hide).
    if [ -n "$stuck" ] && [ "$rc" = 0 ]; then
        restart_wine
        echo "NOTE Wine's HID bus was stuck ($stuck the scenario's calls): Wine restarted" \
            >>"$work/logs/$name.txt"
        if [ "$stuck" = before ]; then
            if [ "${again:-}" = yes ]; then
                echo "FAIL Wine's HID bus stuck again on a fresh session" >>"$work/logs/$name.txt"
                rc=1
            else
                for f in "$work/logs/$name".*; do mv "$f" "${f%.*}.stuck.${f##*.}"; done
                cp "$work/logs/$name".stuck.* "$out/"
                again=yes run_scenario "$build" "$scenario"
                return
            fi
        fi
    fi
    cp "$work/logs/$name".* "$out/"
    [ -z "$wine_debug" ] || cp "$work/logs/wine-trace.txt" "$work/logs/udev-trace.txt" "$out/" \
        2>/dev/null || true
    echo "$name $rc" >>"$out/results"
    say "$name: exit $rc at $(elapsed)"
}

# One Wine session for the whole boot: starting Wine's services and its HID bus costs more than
# most scenarios, and the bus follows devices that come and go through udev anyway. Each test
# program waits until the bus lists its own scenario's instrument alone (or none) first.
# Wine's services and its HID bus inherit the standard error and WINEDEBUG of the program that
# starts them, so a trace of the bus (wine_debug) is taken from there.
start_wine() {
    wineserver -p
    if [ -n "$wine_debug" ]; then
        WINEDEBUG=$wine_debug /usr/lib/wine/wine64 reg query \
            'HKLM\System\CurrentControlSet\Services\winebus' >/dev/null \
            2>>"$work/logs/wine-trace.txt" || say "wine did not start"
    else
        /usr/lib/wine/wine64 reg query 'HKLM\System\CurrentControlSet\Services\winebus' \
            >/dev/null 2>&1 || say "wine did not start"
    fi
    say "wine started at $(elapsed)"
}
# A fresh Wine session, once the one before has ended.
restart_wine() {
    wineserver -k >/dev/null 2>&1 || true
    wineserver -w >/dev/null 2>&1 || true
    say "Wine's HID bus was stuck: a fresh Wine session"
    start_wine
}
if [ -n "$wine_debug" ]; then
    # What udev heard of the HID devices, beside Wine's trace.
    udevadm monitor --kernel --udev --subsystem-match=hidraw --subsystem-match=hid \
        >"$work/logs/udev-trace.txt" 2>&1 &
fi
start_wine

# Scenarios marked mixed-builds run once, after the others, with a program of each build.
mixed() { grep -qE '^[[:space:]]*mixed-builds' "$1"; }
for ((pass = 1; pass <= repeat; pass++)); do
[ "$pass" = 1 ] || round=.r$pass
for build in $builds mixed; do
    [ "$build" != mixed ] || [ "$builds" = "win32 win64" ] || continue
    for scenario in "$work"/scenarios/*.scn; do
        if [ -n "$only" ] && ! [[ " $only " == *" $(basename "$scenario" .scn) "* ]]; then
            continue
        fi
        if [[ " $skip " == *" $(basename "$scenario" .scn) "* ]]; then
            continue
        fi
        scenario_mixed=no
        mixed "$scenario" && scenario_mixed=yes
        pass_mixed=no
        [ "$build" != mixed ] || pass_mixed=yes
        [ "$scenario_mixed" != "$pass_mixed" ] || run_scenario "$build" "$scenario"
    done
done
done
wineserver -k >/dev/null 2>&1 || true
wineserver -w >/dev/null 2>&1 || true
echo done >>"$out/results"
sync
