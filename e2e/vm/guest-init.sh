#!/bin/sh
# The guest's first process: mount what the kernel does not, bring in the 9p share and hand over
# to the run script that came with it. Whatever happens, the machine powers off at the end.
# No set -e here: whatever fails, the machine must still power off.
PATH=/usr/sbin:/usr/bin:/sbin:/bin
export PATH
mountpoint -q /proc || mount -t proc proc /proc
mountpoint -q /sys || mount -t sysfs sysfs /sys
mountpoint -q /dev || mount -t devtmpfs devtmpfs /dev
mountpoint -q /run || mount -t tmpfs tmpfs /run
mount -t tmpfs tmpfs /tmp
modprobe 9pnet_virtio
modprobe 9p
mkdir -p /e2e
if mount -t 9p -o trans=virtio,version=9p2000.L,msize=512000 e2e /e2e; then
    /bin/bash /e2e/in/guest-run.sh </dev/null
else
    echo "e2e-init: the 9p share is missing" >/dev/console
fi
sync
umount /e2e 2>/dev/null
echo o >/proc/sysrq-trigger
sleep 30
