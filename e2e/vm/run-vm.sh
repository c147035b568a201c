#!/usr/bin/env bash
# Runs the e2e scenarios in a small virtual machine: builds (or reuses) the cached guest, puts
# the shipped DLLs, the e2e test programs, the instrument and the scenarios on a 9p share, boots
# the guest with qemu (software emulation, no network, a throw-away disk) under a hard time
# limit, and reports each scenario's outcome. One boot runs every scenario for each build given.
#
# Usage: run-vm.sh --cache DIR [--win32 BIN_DIR] [--win64 BIN_DIR] --instrument FILE
#                  --scenarios DIR --work DIR
# Each BIN_DIR is a build's bin/ folder: Orvane.dll and orvane-e2e.exe of that build (and its
# orvane-host.exe where there is one). At least one build is needed.
# Environment: E2E_ONLY="name ..." runs only those scenarios, E2E_SKIP="name ..." all but those;
# E2E_WINEDEBUG (e.g. "+hid,+plugplay") traces Wine's services and HID bus into
# out/wine-trace.txt; E2E_REPEAT=N runs the scenarios N times in the one boot (runs named
# BUILD.NAME.rK from the second on); E2E_VM_TIME_LIMIT (seconds, 1500) bounds the VM; E2E_BOOT_TIME_LIMIT (seconds, 180) bounds its
# boot, until the guest's run script starts; E2E_PROGRAM_TIME_LIMIT (seconds, 240) bounds each
# program inside it.
# A guest that did not boot (qemu ended, or the boot's bound passed, before the guest's run script
# started) is booted once more; nothing else is ever run again: a failed check, or a guest that
# booted and did not finish, fails at once.
# Exits 0 when every scenario passed, 1 when one failed or the guest did not finish, 3 when the
# guest did not boot twice over, and 77 when this machine cannot run qemu at all.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
cache="" win32="" win64="" instrument="" scenarios="" work=""
while [ $# -gt 0 ]; do
    [ $# -ge 2 ] || { echo "run-vm.sh: $1 needs a value" >&2; exit 2; }
    case $1 in
    --cache) cache=$2 ;;
    --win32) win32=$2 ;;
    --win64) win64=$2 ;;
    --instrument) instrument=$2 ;;
    --scenarios) scenarios=$2 ;;
    --work) work=$2 ;;
    *) echo "run-vm.sh: unknown argument $1" >&2; exit 2 ;;
    esac
    shift 2
done
for v in cache instrument scenarios work; do
    [ -n "${!v}" ] || { echo "run-vm.sh: --$v is required" >&2; exit 2; }
done
[ -n "$win32$win64" ] || { echo "run-vm.sh: give --win32 or --win64 (or both)" >&2; exit 2; }

qemu=qemu-system-x86_64
if ! command -v "$qemu" >/dev/null || ! "$qemu" --version >/dev/null 2>&1; then
    echo "SKIP: $qemu is not installed or does not run here; install qemu-system-x86" >&2
    exit 77
fi
[ -f "$instrument" ] || { echo "run-vm.sh: $instrument is missing" >&2; exit 1; }
builds=""
for build in win32 win64; do
    bin=${!build}
    [ -n "$bin" ] || continue
    for f in Orvane.dll orvane-e2e.exe; do
        if [ ! -f "$bin/$f" ]; then
            echo "run-vm.sh: $bin/$f is missing: build the $build preset first" >&2
            exit 1
        fi
    done
    builds="$builds $build"
done

t0=$(date +%s)
"$here/build-guest.sh" "$cache"
t1=$(date +%s)
guest=$cache/guest

share=$work/share
rm -rf "$share"
mkdir -p "$share/in/scenarios" "$share/out"
for build in $builds; do
    bin=${!build}
    mkdir -p "$share/in/$build"
    cp "$bin/Orvane.dll" "$bin/orvane-e2e.exe" "$share/in/$build/"
    [ ! -f "$bin/orvane-host.exe" ] || cp "$bin/orvane-host.exe" "$share/in/$build/"
    [ ! -f "$bin/orvane-e2e-watch.exe" ] || cp "$bin/orvane-e2e-watch.exe" "$share/in/$build/"
done
cp "$instrument" "$share/in/e2e-instrument"
cp "$scenarios"/*.scn "$share/in/scenarios/"
cp "$here/guest-run.sh" "$share/in/"
{
    echo "builds='${builds# }'"
    echo "only='${E2E_ONLY:-}'"
    echo "skip='${E2E_SKIP:-}'"
    echo "program_limit=${E2E_PROGRAM_TIME_LIMIT:-240}"
    echo "wine_debug='${E2E_WINEDEBUG:-}'"
    echo "repeat=${E2E_REPEAT:-1}"
} >"$share/in/settings"

cpus=$(nproc)
[ "$cpus" -gt 4 ] && cpus=4
[ "$cpus" -lt 2 ] && cpus=2
limit=${E2E_VM_TIME_LIMIT:-1500}
boot_limit=${E2E_BOOT_TIME_LIMIT:-180}
console=$work/console.log

# boot: runs the VM to its end; sets qemu_rc, and booted=yes once the guest's run script has
# started (its first line in guest.log), which is what tells a boot that failed from a run that
# did not finish.
boot() {
    rm -rf "$share/out"
    mkdir -p "$share/out"
    echo "e2e: booting the guest ($cpus vCPUs, TCG, limit ${limit} s, ${boot_limit} s to boot)"
    booted=no
    local start=$SECONDS
    set +e
    vm &
    local pid=$!
    while kill -0 "$pid" 2>/dev/null; do
        if grep -q 'e2e-guest: up after' "$share/out/guest.log" 2>/dev/null; then
            booted=yes
            break
        fi
        if [ $((SECONDS - start)) -ge "$boot_limit" ]; then
            echo "e2e: the guest did not boot within ${boot_limit} s"
            kill -TERM "$pid" 2>/dev/null
            break
        fi
        sleep 1
    done
    wait "$pid"
    qemu_rc=$?
    set -e
    grep -q 'e2e-guest: up after' "$share/out/guest.log" 2>/dev/null && booted=yes
    return 0
}

vm() {
    exec timeout -k 10 "$limit" "$qemu" \
    -nodefaults -no-user-config -display none -monitor none \
    -accel tcg,thread=multi -smp "$cpus" -m 2048 \
    -kernel "$guest/vmlinuz" -initrd "$guest/initrd.img" \
    -append "root=/dev/vda rw console=ttyS0 init=/sbin/e2e-init panic=1 quiet loglevel=3" \
    -drive "file=$guest/rootfs.ext4,format=raw,if=virtio,snapshot=on,cache=unsafe" \
    -virtfs "local,path=$share,mount_tag=e2e,security_model=none,id=e2e" \
    -nic none -serial "file:$console" -no-reboot
}

boot
if [ "$booted" != yes ]; then
    echo "e2e: the guest did not boot (qemu exit $qemu_rc); the end of its console:"
    tail -n 20 "$console" 2>/dev/null || true
    echo "e2e: booting it once more"
    boot
fi
t2=$(date +%s)

failed=0
passed=0
failures=""
results=$share/out/results
# Each run's output in the order the guest ran them: "BUILD.SCENARIO EXIT_CODE" per line.
if [ -f "$results" ]; then
    while read -r name rc; do
        [ "$name" = done ] && continue
        echo "---- $name"
        cat "$share/out/$name.txt" 2>/dev/null || echo "(no output)"
        if [ "$rc" = 0 ]; then
            passed=$((passed + 1))
        else
            failed=$((failed + 1))
            failures="$failures $name"
        fi
    done <"$results"
fi
# The real-stack timing of each build, side by side, and past the decoys.
for f in "$share"/out/*.values.txt "$share"/out/*.decoys.txt; do
    [ -f "$f" ] || continue
    line=$(grep -m1 -E 'readLuminance median|scale:' "$f" | sed 's/^ *//') || true
    [ -z "$line" ] || echo "e2e: $(basename "$f" .txt): $line"
done
echo "e2e: guest ready in $((t1 - t0)) s, VM ran $((t2 - t1)) s (qemu exit $qemu_rc)"
if [ "$qemu_rc" = 124 ] || [ "$qemu_rc" = 137 ]; then
    echo "e2e: the VM ran out of its ${limit} s"
fi
if [ "$booted" != yes ]; then
    echo "e2e: the guest did not boot, twice; the end of its console:"
    tail -n 40 "$console" 2>/dev/null || true
    exit 3
fi
if ! grep -qx done "$results" 2>/dev/null; then
    echo "e2e: the guest did not finish; the end of its console:"
    tail -n 40 "$console" 2>/dev/null || true
    exit 1
fi
echo "e2e: scenarios passed $passed, failed $failed${failures:+ (failed:$failures)} (outputs in $share/out)"
[ "$failed" = 0 ] && [ "$passed" -gt 0 ]
