#!/usr/bin/env bash
# host_bad_input.sh WINE_RUN ORVANE-HOST WORK: orvane-host's own bad input, and externals that
# misbehave, one case a row: the arguments, the exit status, a text the output must hold, and
# texts it must not (the system's unfilled "%1", a raw control character). Damaged copies of the
# DLL, a folder and a copy without an extension are made in WORK. Prints "ok NAME" or what failed
# with the whole output, then "N passed, N failed".
set -uo pipefail
wine_run=$(readlink -f "$1") host=$(readlink -f "$2") work=$(readlink -m "$3")
bin=$(dirname "$host")
passed=0 failed=0
ESC=$'\e'

rm -rf "$work"
mkdir -p "$work/a folder"
dll=$bin/Orvane.dll
size=$(stat -c %s "$dll")
pe=$(od -An -t u4 -j 60 -N 4 "$dll" | tr -d ' ')
# patch FILE OFFSET BYTES...: writes the bytes (octal escapes) at OFFSET.
patch() {
    printf "$3" | dd of="$1" bs=1 seek="$2" conv=notrunc status=none
}
damaged() { # damaged NAME: a fresh copy of the DLL to damage
    cp "$dll" "$work/$1"
    echo "$work/$1"
}
head -c $((size / 2)) "$dll" >"$work/cut-off.dll"
head -c $((pe + 200)) "$dll" >"$work/headers-only.dll"
patch "$(damaged optional-magic.dll)" $((pe + 24)) '\001\001'
patch "$(damaged many-sections.dll)" $((pe + 6)) '\377\377'
patch "$(damaged bad-lfanew.dll)" 60 '\377\377\377\177'
patch "$(damaged no-pe-signature.dll)" "$pe" 'XX'
: >"$work/empty.dll"
cp "$dll" "$work/OrvaneCopy"
cp "$dll" "$work/Bare.dll"

# case NAME CODE TEXT ARGUMENT...: orvane-host with ARGUMENTs exits CODE, its output (standard
# output and error together) holds TEXT, and never the system's unfilled insert or an ESC.
case_() {
    local name=$1 code=$2 text=$3
    shift 3
    local output status ok=1
    output=$(cd "$bin" && "$wine_run" "$host" "$@" 2>&1)
    status=$?
    output=$(tr -d '\r' <<<"$output")
    if [ "$status" -ne "$code" ]; then
        echo "FAILED $name: exit $status, expected $code"
        ok=0
    fi
    if ! grep -qF -- "$text" <<<"$output"; then
        echo "FAILED $name: no \"$text\""
        ok=0
    fi
    if grep -qF -- '%1' <<<"$output"; then
        echo "FAILED $name: an unfilled insert"
        ok=0
    fi
    if grep -qF -- "$ESC" <<<"$output"; then
        echo "FAILED $name: a raw ESC reached the output"
        ok=0
    fi
    if [ $ok -eq 1 ]; then
        echo "ok $name"
        passed=$((passed + 1))
    else
        echo "$output" | cat -v
        failed=$((failed + 1))
    fi
}

# Paths as the Windows program sees them: Wine's Z: drive is the root.
win() { printf 'Z:%s' "${1//\//\\}"; }
VALID="not a valid DLL for this"

# Damaged copies of the DLL: each named for what it is, never the system's "%1".
case_ "cut off half way" 3 "$VALID" --dll "$(win "$work/cut-off.dll")" testExternal
case_ "headers only" 3 "though it begins as one: it is cut off (" --dll "$(win "$work/headers-only.dll")" testExternal
case_ "optional header magic" 3 "$VALID" --dll "$(win "$work/optional-magic.dll")" testExternal
case_ "65535 sections" 3 "$VALID" --dll "$(win "$work/many-sections.dll")" testExternal
case_ "PE header beyond the file" 3 "not a Windows DLL" --dll "$(win "$work/bad-lfanew.dll")" testExternal
case_ "no PE signature" 3 "not a Windows DLL" --dll "$(win "$work/no-pe-signature.dll")" testExternal
case_ "empty file" 3 "not a Windows DLL" --dll "$(win "$work/empty.dll")" testExternal
case_ "damaged, --version" 3 "cannot read" --dll "$(win "$work/cut-off.dll")" --version

# What --dll names, told apart before anything is loaded.
case_ "empty --dll" 2 "--dll needs a path; an empty one was given" --dll "" testExternal
case_ "a folder" 3 ": a folder, not a DLL: give the path of the DLL in it" --dll "$(win "$work/a folder")" testExternal
case_ "no such file" 3 "nothing.dll: not found (error 2)" --dll "$(win "$work/nothing.dll")" testExternal
case_ "no such folder" 3 ": not found (error 3)" --dll "$(win "$work/no folder/Orvane.dll")" testExternal
case_ "a copy without an extension loads as itself" 0 'testExternal: "Orvane External Successfully Integrated."' --dll "$(win "$work/OrvaneCopy")" testExternal
case_ "a name given without its .dll" 3 "not found (error 2); Bare.dll is there: give the name with its extension" --dll "$(win "$work/Bare")" testExternal
case_ "a second --dll" 2 "--dll is given twice (Orvane.dll and other.dll): give one DLL" --dll Orvane.dll testExternal --dll other.dll

# --instrument items in the wrong shape, and a SPEC's length in characters.
case_ "mute with a value" 2 '"mute=1": mute takes no value (give it as mute)' --simulate --instrument mute=1 readLuminance
case_ "samples without a value" 2 '"samples": samples needs a value (give it as samples=N or samples=A/B/C/D/E)' --simulate --instrument samples readLuminance
case_ "200 characters of two bytes each" 2 "unknown item" --simulate --instrument "$(printf 'é%.0s' {1..200})" readLuminance
case_ "201 characters" 2 "a SPEC has at most 200 characters; this one has 201" --simulate --instrument "$(printf 'é%.0s' {1..201})" readLuminance

# Control characters: of arguments, of a DLL's names and replies.
case_ "an ESC in a function name" 5 '"\x1b[31mred" is not in the function table' "${ESC}[31mred"
case_ "an ESC in an option" 2 'unknown option --\x1b[2J' "--${ESC}[2J"
case_ "an ESC in a SPEC" 2 'unknown item "\x1b[2J"' --simulate --instrument "${ESC}[2J" readLuminance
case_ "an ESC in a --dll path" 3 'nothing\x1b[2J.dll: not found' --dll "nothing${ESC}[2J.dll" testExternal
case_ "an ESC in the external's name and a descriptor" 0 'descriptor "F\x1b[2J"' --dll fake_misbehaving_0.dll --list
case_ "the external's name" 0 'external "Fake\x1b]0;title\x07"' --dll fake_misbehaving_0.dll --list
case_ "a reply, byte for byte" 0 'escapes: "a\x1b[31mb\"c\\d\x7f\xe9" (word4 1, word5 0)' --dll fake_misbehaving_0.dll escapes

# Help, wherever it stands, on a line with a mistake and without.
case_ "help, then a mistake" 2 "unknown option --bogus" "/?" --bogus
case_ "a mistake, then help" 2 "unknown option --bogus" --bogus "/?"
case_ "help after a function" 0 "usage: orvane-host [--dll PATH]" readLuminance --help
case_ "help with --probe" 0 "usage: orvane-host [--dll PATH]" --probe -h

# A DLL that faults: its own status and words.
case_ "a fault in getXtable" 9 "fake_misbehaving_1.dll: an access violation in getXtable (exception 0xC0000005 at fake_misbehaving_1.dll+0x" --dll fake_misbehaving_1.dll --list
case_ "a fault in a function" 9 "an access violation in crash (exception 0xC0000005" --dll fake_misbehaving_0.dll escapes crash

# Handles on the simulated stack: the one kept on the turn's mutex is expected, more is a leak.
case_ "one handle kept on the turn's mutex" 0 'openTurn: "kept"' --dll fake_misbehaving_0.dll --simulate openTurn
case_ "two handles on the turn's mutex" 7 "left handles or events open after its calls: 2 handles on Global\\Orvane-30E9-002B, where it may keep one" --dll fake_misbehaving_0.dll --simulate openTurn openTurn
case_ "a handle on another mutex" 7 "left handles or events open after its calls: 1 handle on another named mutex" --dll fake_misbehaving_0.dll --simulate openOther
case_ "the turn's handle kept after the unload" 7 "left handles open once unloaded: 1 handle on Global\\Orvane-30E9-002B still open after it was unloaded" --dll fake_misbehaving_0.dll --simulate openTurn keepForGood
case_ "Orvane.dll keeps its turn's handle and closes it at unload" 0 'readLuminance: "2.048000"' --simulate readLuminance lightLED

# Output that cannot be written: a full disk, a pipe closed at once.
output_case() { # output_case NAME HOW: HOW is "full" or "closed"
    local name=$1 how=$2 status
    if [ "$how" = full ]; then
        (cd "$bin" && "$wine_run" "$host" --simulate readLuminance >/dev/full 2>"$work/stderr")
        status=$?
    else
        # A pipe whose reading end is closed before the program starts: every write fails.
        (cd "$bin" && python3 -c '
import os, subprocess, sys
read, write = os.pipe()
os.close(read)
sys.exit(subprocess.call(sys.argv[1:], stdout=write))
' "$wine_run" "$host" --simulate readLuminance 2>"$work/stderr")
        status=$?
    fi
    if [ "$status" -eq 14 ] &&
        grep -qF "orvane-host: standard output cannot be written" "$work/stderr"; then
        echo "ok $name"
        passed=$((passed + 1))
    else
        echo "FAILED $name: exit $status, expected 14; standard error:"
        cat "$work/stderr"
        failed=$((failed + 1))
    fi
}
output_case "standard output on a full disk" full
output_case "standard output a pipe closed at once" closed

echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
