#!/usr/bin/env bash
# reproducible.sh SOURCE_DIR WORK: the release built twice, from two clean copies of the source
# tree in folders of different names and depths, must be the same bytes: both DLLs, both
# orvane-host programs, their PDB files and both zips. Neither copy's folder may appear in any
# of them. Builds only what the release needs. The copies are no git checkouts: the release's
# moment, which dates the zips' entries and the bill of materials, is given to both as
# SOURCE_DATE_EPOCH (the source tree's last commit, unless given), and the second copy is packed
# in another time zone, which must change nothing.
set -uo pipefail
source=$1 work=$2
rm -rf "$work"
copies=("$work/a/orvane" "$work/second-build/of/the/release")
zones=(UTC Pacific/Chatham)

# A clean copy: the files git knows of (tracked, or new and not ignored) as the tree holds them
# now, without build/ or anything else ignored.
if ! git -C "$source" rev-parse --git-dir >/dev/null 2>&1; then
    echo "FAILED: $source is not a git work tree"
    echo "0 passed, 1 failed"
    exit 1
fi
SOURCE_DATE_EPOCH=${SOURCE_DATE_EPOCH:-$(git -C "$source" log -1 --format=%ct)}
export SOURCE_DATE_EPOCH
for copy in "${copies[@]}"; do
    mkdir -p "$copy"
    git -C "$source" ls-files -z --cached --others --exclude-standard |
        (cd "$source" && xargs -0 sh -c 'for f; do [ -e "$f" ] && printf "%s\0" "$f"; done' _) |
        (cd "$source" && tar --null -T - -cf -) | tar -xf - -C "$copy"
done

build_copy() {
    local copy=$1 zone=$2
    (
        cd "$copy" &&
            for preset in win32 win64; do
                cmake --preset $preset >/dev/null &&
                    cmake --build --preset $preset --target orvane-host -j 4 >/dev/null || exit 1
            done &&
            TZ=$zone python3 packaging/package.py . build/win32 build/win64 dist >/dev/null
    ) >"$copy.log" 2>&1
}
pids=()
for i in "${!copies[@]}"; do
    build_copy "${copies[$i]}" "${zones[$i]}" &
    pids+=($!)
done
status=0
for i in "${!pids[@]}"; do
    if ! wait "${pids[$i]}"; then
        echo "FAILED: building ${copies[$i]}:"
        tail -30 "${copies[$i]}.log"
        status=1
    fi
done
if [ $status -ne 0 ]; then
    echo "0 passed, 1 failed"
    exit 1
fi

a=${copies[0]} b=${copies[1]}
files=()
for build in win32 win64; do
    for binary in Orvane.dll orvane-host.exe; do
        files+=("build/$build/bin/$binary" "build/$build/bin/${binary%.*}.pdb")
    done
done
for zip in "$a"/dist/*.zip "$a"/dist/*.zip.sha256; do
    files+=("dist/$(basename "$zip")")
done
passed=0 failed=0
for file in "${files[@]}"; do
    problem=
    if ! cmp -s "$a/$file" "$b/$file"; then
        problem="differs between the two builds"
    else
        for copy in "$a" "$b"; do
            # Narrow and UTF-16 texts alike.
            if strings -a "$copy/$file" | grep -qF "$copy" || strings -a -el "$copy/$file" | grep -qF "$copy"; then
                problem="names its build folder $copy"
            fi
        done
    fi
    if [ -z "$problem" ]; then
        echo "ok: $file ($(stat -c %s "$a/$file") bytes, sha256 $(sha256sum "$a/$file" | cut -c1-16)...)"
        passed=$((passed + 1))
    else
        echo "FAILED: $file $problem"
        failed=$((failed + 1))
    fi
done
if [ ${#files[@]} -ne 12 ]; then
    echo "FAILED: expected 8 binaries, 2 zips and their 2 checksums, found ${#files[@]} files"
    failed=$((failed + 1))
fi
echo "$passed passed, $failed failed"
# The two copies (about 2 GB) are kept only to look into a failure.
[ $failed -eq 0 ] && rm -rf "$work"
[ $failed -eq 0 ]
