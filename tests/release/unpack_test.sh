#!/usr/bin/env bash
# unpack_test.sh ZIP VERSION SOURCE_DIR WORK: the release zip as a Windows user gets it. Unpacked
# into a fresh 32-bit and a fresh 64-bit Wine prefix: the listing is what README.txt says, every
# entry has the mode 0644, README.txt, HOST-CONTRACT.txt and CHANGES.txt are the Windows user's
# manual, the host writer's and the release notes as plain text with the licence beside them, every
# text file has CRLF line ends only, README.txt lists exactly the zip's files and no text names
# what only the source tree holds or keeps a Markdown table, every entry is dated from the
# release's commit, every SHA256SUMS.txt line checks with sha256sum and with perl's shasum (and a
# damaged file fails both), the zip's .sha256 beside it checks with both, each orvane-host runs its DLL
# with --simulate and prints what README.txt shows, refuses the other architecture's DLL with the
# one it needs, and the zip's example host, built against the zip's include/orvane.h for that
# architecture as C and as C++ (-static, as HOST-CONTRACT.txt shows), calls every function and
# releases every reply.
set -uo pipefail
zip=$1 version=$2 source=$3 work=$4
wine_run=$source/cmake/wine-run.sh
passed=0 failed=0
check() { # check WHAT COMMAND...: runs COMMAND, counts it
    local what=$1 output
    shift
    if output=$("$@" 2>&1); then
        echo "ok: $what"
        passed=$((passed + 1))
    else
        echo "FAILED: $what"
        echo "$output" | sed 's/^/  /'
        failed=$((failed + 1))
    fi
}
same_text() { # same_text EXPECTED ACTUAL: equal, whatever the line ends
    diff <(printf '%s\n' "$1" | tr -d '\r') <(printf '%s\n' "$2" | tr -d '\r')
}

# Each prefix's Wine server ended and waited for (the server that cmake/wine-run.sh's Wine
# starts, for 32- and 64-bit prefixes alike): it writes the registry into the prefix as it ends, so
# a prefix is removed, by this script or by its caller, only once it has.
wineserver=/usr/lib/wine/wineserver
end_wine() {
    local prefix
    for prefix in "$work"/prefix-*/; do
        [ -d "$prefix" ] || continue
        WINEPREFIX=$prefix WINEARCH='' timeout 60 "$wineserver" -k 2>/dev/null
        WINEPREFIX=$prefix WINEARCH='' timeout 120 "$wineserver" -w ||
            echo "unpack_test.sh: the Wine server of $prefix did not end within 120 s" >&2
    done
}
[ -d "$work" ] && end_wine
rm -rf "$work"
mkdir -p "$work"
trap end_wine EXIT
python3 -m zipfile -e "$zip" "$work/Orvane" || exit 1

listing=$(python3 -m zipfile -l "$zip" | awk 'NR > 1 { print $1 }' | sort)
expected_listing=$(printf '%s\n' CHANGES.txt HOST-CONTRACT.txt LICENSE.txt README.txt SBOM.cdx.json \
    SHA256SUMS.txt THIRD-PARTY-NOTICES.txt example/host_example.c include/orvane.h x64/Orvane.dll \
    x64/orvane-host.exe x86/Orvane.dll x86/orvane-host.exe)
check "the zip holds exactly the release's files" same_text "$expected_listing" "$listing"
# README.txt's "What is in the zip": a name at the start of each line (a longer one has its words
# on the next line).
readme_listing=$(tr -d '\r' <"$work/Orvane/README.txt" |
    awk '/^What is in the zip$/ { grab = 1; next }
         grab && /^    [^ ]/ { listed = 1; sub(/^    /, ""); split($0, word, " "); print word[1]; next }
         grab && listed && !/^    / { exit }' | tr '\\' / | sort)
check "README.txt lists exactly the zip's files" same_text "$expected_listing" "$readme_listing"

# The release's moment: SOURCE_DATE_EPOCH when given, else the source tree's last commit; a zip
# entry holds it as UTC to the even second below.
epoch=${SOURCE_DATE_EPOCH:-$(git -C "$source" log -1 --format=%ct)}
dates=$(python3 -c 'import sys, time, zipfile
want = time.gmtime(int(sys.argv[2]) // 2 * 2)[:6]
for entry in zipfile.ZipFile(sys.argv[1]).infolist():
    if entry.date_time != want:
        print(entry.filename, entry.date_time, "not", want)' "$zip" "$epoch")
check "every entry is dated from the release's commit ($(date -u -d @"$epoch" '+%Y-%m-%d %H:%M:%S') UTC)" \
    same_text "" "$dates"

# The zip's own checksum beside it, in the form both tools check.
check "the zip's .sha256 beside it names it" grep -qF "($(basename "$zip")) = " "$zip.sha256"
check "the zip's .sha256 checks with sha256sum" sh -c "cd '$(dirname "$zip")' && sha256sum --strict -c '$(basename "$zip").sha256'"
check "the zip's .sha256 checks with shasum" sh -c "cd '$(dirname "$zip")' && shasum -a 256 -c '$(basename "$zip").sha256'"
modes=$(python3 -c 'import sys, zipfile
for entry in zipfile.ZipFile(sys.argv[1]).infolist():
    print(entry.filename, oct(entry.external_attr >> 16))' "$zip" | grep -v ' 0o100644$')
check "every entry has the mode 0644" same_text "" "$modes"
check "LICENSE.txt is the MIT licence of The Orvane developers" \
    grep -q "Copyright (c) 2026 The Orvane developers" "$work/Orvane/LICENSE.txt"
for manual in README.txt HOST-CONTRACT.txt CHANGES.txt; do
    check "$manual is plain text: no Markdown fences, headings or links" \
        sh -c "! grep -qE '^(\`\`\`|#)|\]\(' '$work/Orvane/$manual'"
    # Outside the indented examples: a code span broken over two lines leaves one on each.
    check "$manual is plain text: no code marks" \
        sh -c "! grep -vE '^    ' '$work/Orvane/$manual' | grep -F '\`'"
done
# Texts for a reader of the zip alone: nothing of the source tree (its folders and Markdown files,
# the repository, the test rig), and tables as plain text.
for text in README.txt HOST-CONTRACT.txt CHANGES.txt THIRD-PARTY-NOTICES.txt example/host_example.c include/orvane.h; do
    check "$text names only what the zip holds" \
        sh -c "! grep -nE \"packaging/|docs/|tests/|src/|tools/|the repository|\\(LICENSE\\)|CHANGELOG|README\\.md|\\.md\\b|e2e|release's check\" '$work/Orvane/$text'"
done
for text in README.txt HOST-CONTRACT.txt CHANGES.txt THIRD-PARTY-NOTICES.txt; do
    check "$text has no Markdown table" sh -c "! grep -nE '^ *\\|.*\\||\\| *:?-{3,}' '$work/Orvane/$text'"
done
check "HOST-CONTRACT.txt is the host writer's manual" same_text "The host writer's contract" \
    "$(head -1 "$work/Orvane/HOST-CONTRACT.txt" | sed 's/^\xef\xbb\xbf//')"
check "CHANGES.txt is the release notes" same_text "Changes" \
    "$(head -1 "$work/Orvane/CHANGES.txt" | sed 's/^\xef\xbb\xbf//')"
check "CHANGES.txt names this release" grep -qx "$version\( (.*)\)\?"$'\r' "$work/Orvane/CHANGES.txt"
# Notepad before Windows 10 shows a file of LF line ends as one line, and takes a text without
# UTF-8's byte order mark for the ANSI code page.
windows_text() { # windows_text FILE: CRLF line ends only; beyond ASCII only after a byte order mark
    python3 -c 'import sys
data = open(sys.argv[1], "rb").read()
lines, crlf = data.count(b"\n"), data.count(b"\r\n")
if lines == 0 or lines != crlf or data.count(b"\r") != crlf:
    sys.exit(f"{lines} line ends, {crlf} of them CRLF, {data.count(13)} CR")
if not data.isascii() and not data.startswith(b"\xef\xbb\xbf"):
    sys.exit("characters beyond ASCII and no byte order mark")' "$1"
}
for text in CHANGES.txt HOST-CONTRACT.txt LICENSE.txt README.txt SHA256SUMS.txt THIRD-PARTY-NOTICES.txt example/host_example.c include/orvane.h; do
    check "$text: CRLF line ends, UTF-8 that Notepad knows" windows_text "$work/Orvane/$text"
done
check "example/host_example.c is packaging/host_example.c" \
    same_text "$(cat "$source/packaging/host_example.c")" "$(cat "$work/Orvane/example/host_example.c")"

# README.txt's example: the output after the --simulate command, up to the next blank line, as
# README.txt indents it.
readme_output=$(tr -d '\r' <"$work/Orvane/README.txt" |
    awk '/^    C:.Orvane> x86.orvane-host.exe --simulate readLuminance lightLED testExternal$/ { grab = 1; next }
         grab && /^$/ { exit } grab { sub(/^    /, ""); print }')
[ -n "$readme_output" ] || { echo "FAILED: README.txt shows no --simulate output"; exit 1; }

for arch in x86 x64; do
    if [ $arch = x86 ]; then triple=i686 bits=32 other=x64; else triple=x86_64 bits=64 other=x86; fi
    cc=$triple-w64-mingw32-gcc cxx=$triple-w64-mingw32-g++
    prefix=$work/prefix-$arch
    export WINEPREFIX=$prefix
    # A fresh prefix, made by the first program run in it: this architecture's orvane-host.
    "$wine_run" "$work/Orvane/$arch/orvane-host.exe" --help >/dev/null 2>&1
    folder=$prefix/drive_c/Orvane
    cp -r "$work/Orvane" "$folder"
    cd "$folder" || exit 1

    check "$arch: SHA256SUMS.txt, CRLF and all, with sha256sum" sha256sum --quiet --strict -c SHA256SUMS.txt
    check "$arch: SHA256SUMS.txt, CRLF and all, with perl's shasum" shasum -a 256 -c SHA256SUMS.txt
    if [ $arch = x86 ]; then
        # A damaged file is named by both.
        mkdir -p "$work/damaged" && cp -r "$work/Orvane/." "$work/damaged" &&
            printf 'X' | dd of="$work/damaged/x86/Orvane.dll" bs=1 seek=1000 conv=notrunc 2>/dev/null
        check "a damaged x86/Orvane.dll fails sha256sum's check, by name" sh -c \
            "cd '$work/damaged' && sha256sum -c SHA256SUMS.txt 2>&1 | grep -qx 'x86/Orvane.dll: FAILED' && ! sha256sum -c SHA256SUMS.txt >/dev/null 2>&1"
        check "a damaged x86/Orvane.dll fails shasum's check, by name" sh -c \
            "cd '$work/damaged' && shasum -a 256 -c SHA256SUMS.txt 2>&1 | grep -qx 'x86/Orvane.dll: FAILED' && ! shasum -a 256 -c SHA256SUMS.txt >/dev/null 2>&1"
    fi
    check "$arch: orvane-host --simulate prints README.txt's example" \
        same_text "$readme_output" "$("$wine_run" $arch/orvane-host.exe --simulate readLuminance lightLED testExternal 2>&1)"
    check "$arch: orvane-host --version" same_text "orvane-host $version ($bits-bit)
Orvane.dll $version ($bits-bit)" "$("$wine_run" $arch/orvane-host.exe --version 2>&1)"
    refusal=$("$wine_run" $arch/orvane-host.exe --dll $other/Orvane.dll testExternal 2>&1)
    check "$arch: orvane-host refuses the $other DLL and names the one it needs" \
        grep -qF "this orvane-host is $bits-bit: it needs the $bits-bit Orvane.dll" <<<"$refusal"
    check "$arch: the zip's example host built against its include/orvane.h" \
        "$cc" -std=c99 -pedantic -Wall -Wextra -Werror -O2 -I include \
        -o $arch/host_example.exe example/host_example.c
    check "$arch: the C host calls every function and releases every reply" \
        "$wine_run" $arch/host_example.exe
    check "$arch: the zip's example host built as C++, -static" \
        "$cxx" -x c++ -pedantic -Wall -Wextra -Werror -O2 -I include -static \
        -o $arch/host_example_cxx.exe example/host_example.c
    check "$arch: the C++ host calls every function and releases every reply" \
        "$wine_run" $arch/host_example_cxx.exe
done

echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
