#!/usr/bin/env bash
# Builds the e2e guest from Debian's archive, once: a root tree made by mmdebstrap with the
# packages of guest-packages.txt, a 32-bit Wine prefix made in it, an ext4 image of it, and the
# kernel and initrd beside the image.
#
# Usage: build-guest.sh CACHE_DIR
# Leaves CACHE_DIR/guest/{rootfs.ext4,vmlinuz,initrd.img,key}. The key is a hash of this
# script and of the files it puts in the guest; a guest with the current key is kept as it is.
# The host's own apt sources file is used, so no package host is named here.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
cache=$(mkdir -p "$1" && cd "$1" && pwd)
out=$cache/guest

key=$(cat "$here/build-guest.sh" "$here/guest-packages.txt" "$here/guest-init.sh" \
    "$here/guest-wine-prefix.sh" | sha256sum | cut -d' ' -f1)

exec 9>"$cache/guest.lock"
flock 9
if [ -f "$out/key" ] && [ "$(cat "$out/key")" = "$key" ]; then
    echo "e2e guest: cached ($out)"
    exit 0
fi

if [ "$(id -u)" != 0 ]; then
    echo "e2e guest: building the guest needs root (mmdebstrap --mode=root, chroot)" >&2
    exit 1
fi

# The host's sources, in deb822 form where it has one (mmdebstrap takes the file's path).
sources=${E2E_APT_SOURCES:-}
if [ -z "$sources" ]; then
    for f in /etc/apt/sources.list.d/*.sources /etc/apt/sources.list; do
        if [ -f "$f" ] && grep -qE '^(Types: *deb|deb )' "$f"; then
            sources=$f
            break
        fi
    done
fi
[ -n "$sources" ] || { echo "e2e guest: no apt sources file on this host" >&2; exit 1; }
suite=${E2E_SUITE:-$(. /etc/os-release && echo "$VERSION_CODENAME")}

work=$cache/guest.build
root=$work/root
cleanup() {
    # A failed hook can leave mounts behind; never delete through them.
    if [ -d "$root" ]; then
        findmnt -R -n -o TARGET --list "$root" 2>/dev/null | sort -r | xargs -r -n1 umount -l || true
    fi
    rm -rf "$work"
}
trap cleanup EXIT
cleanup
mkdir -p "$work"

start=$(date +%s)
packages=$(grep -vE '^\s*(#|$)' "$here/guest-packages.txt" | paste -sd, -)
mmdebstrap --mode=root --variant=apt --architectures=amd64,i386 \
    --include="$packages" \
    --dpkgopt='path-exclude=/usr/share/doc/*' \
    --dpkgopt='path-exclude=/usr/share/man/*' \
    --dpkgopt='path-exclude=/usr/share/locale/*' \
    --dpkgopt='path-exclude=/usr/share/info/*' \
    --customize-hook="cp '$here/guest-init.sh' \"\$1/sbin/e2e-init\" && chmod 755 \"\$1/sbin/e2e-init\"" \
    --customize-hook="cp '$here/guest-wine-prefix.sh' \"\$1/tmp/wine-prefix.sh\"" \
    --customize-hook='chroot "$1" /bin/bash /tmp/wine-prefix.sh' \
    --customize-hook='rm -f "$1/tmp/wine-prefix.sh"; rm -rf "$1"/tmp/.wine-* "$1"/var/cache/apt/*.bin' \
    --customize-hook='echo e2e-guest >"$1/etc/hostname"' \
    "$suite" "$root" "$sources"
echo "e2e guest: root tree made in $(($(date +%s) - start)) s"

mkdir -p "$work/out"
cp "$(ls -1 "$root"/boot/vmlinuz-* | sort -V | tail -n1)" "$work/out/vmlinuz"
cp "$(ls -1 "$root"/boot/initrd.img-* | sort -V | tail -n1)" "$work/out/initrd.img"

# Room for the tree and a margin for the guest's writes (the disk is thrown away after a boot).
used_mb=$(du -sm "$root" | cut -f1)
# Inode tables and journal written now: otherwise every boot of the throw-away disk would
# spend its first minutes initialising them in the background.
mke2fs -q -t ext4 -L e2e-root -E lazy_itable_init=0,lazy_journal_init=0 -d "$root" "$work/out/rootfs.ext4" "$((used_mb + used_mb / 4 + 512))M"
echo "$key" >"$work/out/key"

rm -rf "$out"
mv "$work/out" "$out"
echo "e2e guest: built in $(($(date +%s) - start)) s ($used_mb MB tree)"
