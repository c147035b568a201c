#!/usr/bin/env bash
# probe_cases.sh RUNNER ORVANE-HOST: orvane-host --simulate --probe, one case a row: the simulated
# instruments, the exit code, and the lines the output must hold (each the start of a line).
# Prints "ok NAME" or what failed with the whole output, then "N passed, N failed".
set -uo pipefail
runner=$1 host=$2
passed=0 failed=0

NOT_FOUND='"Error: Unable to find attached USB device. Please reattach the device and try again."'
NO_IDS="result: no interface has the instrument's IDs (exit 10)"
NOT_USABLE="result: the instrument's IDs are present, but the DLL can use none of them (exit 11)"
NOT_ANSWERING="result: found, but it does not answer (exit 12)"
FOUND="result: found, and it answered (exit 0)"
ENDED_AT_1="  search: not looked at: the search took interface 1 and stopped there"
MUTE_LINES=("  serial number: no reply within 1000 ms [2000.0 ms]"
    "  name: not asked: the info-block read stops at the first block that does not come"
    "  sample: not asked: readLuminance takes a sample only once the info blocks came"
    "  luminance: none; readLuminance replies $NOT_FOUND")

# probe NAME CODE "INSTRUMENT ITEMS" LINE...
probe() {
    local name=$1 code=$2 items=$3
    shift 3
    local -a args=(--simulate --probe)
    local item
    for item in $items; do
        args+=(--instrument "$item")
    done
    local output status
    output=$("$runner" "$host" "${args[@]}" 2>&1 | tr -d '\r')
    status=${PIPESTATUS[0]}
    local ok=1 line
    if [ "$status" -ne "$code" ]; then
        echo "FAILED $name: exit $status, expected $code"
        ok=0
    fi
    for line in "$@"; do
        # The line through the environment: awk -v would read backslashes as escapes.
        if ! want=$line awk 'index($0, ENVIRON["want"]) == 1 { found = 1 } END { exit !found }' \
            <<<"$output"; then
            echo "FAILED $name: no line starting \"$line\""
            ok=0
        fi
    done
    if [ $ok -eq 1 ]; then
        echo "ok $name"
        passed=$((passed + 1))
    else
        echo "$output"
        failed=$((failed + 1))
    fi
}

probe "absent" 10 "unplugged" \
    "probe: 0 HID interfaces present, in the system's order" "taken: none" "$NO_IDS" \
    "advice: plug the instrument in"

probe "another HID device only" 10 "vid=0x046D,pid=0xC52B" \
    "interface 1: \\\\?\\hid#vid_046d&pid_c52b#" "  ids: 046D:C52B, version 0100" \
    "  search: passed over: not the instrument: its IDs are 046D:C52B, not 30E9:002B" \
    "taken: none" "$NO_IDS"

probe "the instrument opens for reading only (access denied)" 11 "no-write=denied" \
    "  ids: 30E9:002B, version 0100, the instrument's" "  opens for writing: no, error 5: " \
    "  opens for reading: yes" "  search: passed over: it does not open for writing" \
    "taken: none" "$NOT_USABLE" "advice: interface 1 refuses access (error 5)"

probe "the instrument opens for writing only (held: sharing violation)" 11 "no-read=sharing" \
    "  opens for writing: yes" "  opens for reading: no, error 32: " \
    "  search: passed over: it does not open for reading" "$NOT_USABLE" \
    "advice: interface 1 is held by another program (error 32)"

probe "one way only, then a usable instrument: the second is taken" 0 \
    "no-read=denied,no-write=denied offset=0" \
    "  search: passed over: it opens neither for writing nor for reading" "taken: interface 2" \
    "$FOUND"

probe "a first collection with other report lengths, then the instrument's: the second is taken" 0 \
    "reports=9/9 offset=0" "  reports: input 9 bytes, output 9 bytes" \
    "  search: passed over: the instrument's IDs, but reports of 9 and 9 bytes" \
    "  reports: input 65 bytes, output 65 bytes" "taken: interface 2" "$FOUND"

probe "only a collection with other report lengths" 11 "reports=65/64" \
    "  search: passed over: the instrument's IDs, but reports of 65 and 64 bytes" "taken: none" \
    "$NOT_USABLE" "advice: no interface with the instrument's IDs carries its 65-byte reports"

probe "a path too long to keep" 11 "path-length=256" \
    "  search: passed over: its path has 256 characters; the DLL keeps a path of at most 255" \
    "$NOT_USABLE" "advice: interface 1's path is too long for the DLL"

probe "a path of 255 characters is kept" 0 "path-length=255" "  search: taken" "$FOUND"

probe "found: the info blocks, the sample and readLuminance's reply" 0 "slope=2000,offset=-500" \
    "  search: taken" "taken: interface 1" \
    "  serial number: \"SIM0-00000001-000000000000000001\" [0.0 ms]" \
    "  name: \"Orvane simulated instrument     \" [0.0 ms]" \
    "  calibration: slope 2000 (2.000), offset -500 (-0.500) [0.0 ms]" \
    "  sample: 0x0200 0x0200 0x0200 0x0200 0x0200, sum 2560, volts 2.048000 [0.0 ms]" \
    "  luminance: \"3.596000\", as readLuminance replies it" "$FOUND"

probe "mute" 12 "mute" "  search: taken" "taken: interface 1" "${MUTE_LINES[@]}" \
    "$NOT_ANSWERING" "advice: interface 1 does not answer"

probe "two instruments: the first enumerated is taken" 0 "slope=1 samples=0xFFFF" \
    "  search: taken" "$ENDED_AT_1" "taken: interface 1" \
    "  serial number: \"SIM0-00000001-000000000000000001\"" \
    "  calibration: slope 1 (0.001), offset 0 (0.000)" "  luminance: \"0.002048\"" "$FOUND" \
    "advice: 2 interfaces have the instrument's IDs; the DLL uses interface 1"

probe "two instruments, the first mute: the mute one is taken" 12 "mute offset=0" \
    "$ENDED_AT_1" "taken: interface 1" "${MUTE_LINES[@]}" "$NOT_ANSWERING" \
    "advice: the DLL takes interface 1 because it comes first in the system's order"

echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
