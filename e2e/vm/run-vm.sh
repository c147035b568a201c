#!/usr/bin/env bash
# Runs the e2e scenarios in a small virtual machine: builds (or reuses) the cached guest, puts
# the shipped DLL, the e2e test program, the instrument and the scenarios on a 9p share, boots
# the guest with qemu (software emulation, no network, a throw-away disk) under a hard time
# limit, and reports each scenario's outcome.
#
# Usage: run-vm.sh --cache DIR --dll FILE --exe FILE --instrument FILE --scenarios DIR --work DIR
# Environment: E2E_ONLY="name ..." runs only those scenarios; E2E_VM_TIME_LIMIT (seconds, 420)
# bounds the VM; E2E_PROGRAM_TIME_LIMIT (seconds, 120) bounds each program inside it.
# Exits 0 when every scenario passed, 1 when one failed or the VM did not finish, and 77 when
# this machine cannot run qemu at all.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
cache="" dll="" exe="" instrument="" scenarios="" work=""
while [ $# -gt 0 ]; do
    case $1 in
    --cache) cache=$2 ;;
    --dll) dll=$2 ;;
    --exe) exe=$2 ;;
    --instrument) instrument=$2 ;;
    --scenarios) scenarios=$2 ;;
    --work) work=$2 ;;
    *) echo "run-vm.sh: unknown argument $1" >&2; exit 2 ;;
    esac
    shift 2
done
for v in cache dll exe instrument scenarios work; do
    [ -n "${!v}" ] || { echo "run-vm.sh: --$v is required" >&2; exit 2; }
done

qemu=qemu-system-x86_64
if ! command -v "$qemu" >/dev/null || ! "$qemu" --version >/dev/null 2>&1; then
    echo "SKIP: $qemu is not installed or does not run here; install qemu-system-x86" >&2
    exit 77
fi
for f in "$dll" "$exe" "$instrument"; do
    [ -f "$f" ] || { echo "run-vm.sh: $f is missing" >&2; exit 1; }
done

t0=$(date +%s)
"$here/build-guest.sh" "$cache"
t1=$(date +%s)
guest=$cache/guest

share=$work/share
rm -rf "$share"
mkdir -p "$share/in/scenarios" "$share/out"
cp "$dll" "$share/in/Orvane.dll"
cp "$exe" "$share/in/orvane-e2e.exe"
cp "$instrument" "$share/in/e2e-instrument"
cp "$scenarios"/*.scn "$share/in/scenarios/"
cp "$here/guest-run.sh" "$share/in/"
{
    echo "only='${E2E_ONLY:-}'"
    echo "program_limit=${E2E_PROGRAM_TIME_LIMIT:-120}"
} >"$share/in/settings"

cpus=$(nproc)
[ "$cpus" -gt 4 ] && cpus=4
[ "$cpus" -lt 2 ] && cpus=2
limit=${E2E_VM_TIME_LIMIT:-420}
console=$work/console.log
echo "e2e: booting the guest ($cpus vCPUs, TCG, limit ${limit} s)"
set +e
timeout -k 10 "$limit" "$qemu" \
    -nodefaults -no-user-config -display none -monitor none \
    -accel tcg,thread=multi -smp "$cpus" -m 2048 \
    -kernel "$guest/vmlinuz" -initrd "$guest/initrd.img" \
    -append "root=/dev/vda rw console=ttyS0 init=/sbin/e2e-init panic=1 quiet loglevel=3" \
    -drive "file=$guest/rootfs.ext4,format=raw,if=virtio,snapshot=on,cache=unsafe" \
    -virtfs "local,path=$share,mount_tag=e2e,security_model=none,id=e2e" \
    -nic none -serial "file:$console" -no-reboot
qemu_rc=$?
set -e
t2=$(date +%s)

failed=0
passed=0
for f in "$share"/out/*.txt; do
    case $f in *.instrument.txt | */guest.log) continue ;; esac
    [ -f "$f" ] && { echo "---- $(basename "$f" .txt)"; cat "$f"; }
done
results=$share/out/results
if [ -f "$results" ]; then
    while read -r name rc; do
        [ "$name" = done ] && continue
        if [ "$rc" = 0 ]; then passed=$((passed + 1)); else failed=$((failed + 1)); fi
    done <"$results"
fi
echo "e2e: guest ready in $((t1 - t0)) s, VM ran $((t2 - t1)) s (qemu exit $qemu_rc)"
if [ "$qemu_rc" = 124 ] || [ "$qemu_rc" = 137 ]; then
    echo "e2e: the VM ran out of its ${limit} s"
fi
if ! grep -qx done "$results" 2>/dev/null; then
    echo "e2e: the guest did not finish; the end of its console:"
    tail -n 40 "$console" 2>/dev/null || true
    exit 1
fi
echo "e2e: scenarios passed $passed, failed $failed (outputs in $share/out)"
[ "$failed" = 0 ] && [ "$passed" -gt 0 ]
