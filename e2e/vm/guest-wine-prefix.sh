#!/bin/bash
# Runs inside the guest tree while it is built: makes the Wine prefix once, so that a boot does
# not spend a minute on it, and lets Wine's HID bus show hidraw devices. The prefix is a win64
# one, so it serves both builds: 64-bit programs run under wine64, 32-bit ones under wine, and
# both reach the same HID bus, which runs 64-bit.
set -euo pipefail
export HOME=/root WINEPREFIX=/root/.wine WINEARCH=win64 WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml="
wine64=/usr/lib/wine/wine64
"$wine64" wineboot -i
key='HKLM\System\CurrentControlSet\Services\winebus'
# Without SDL off, Wine 8.0 lists HID devices through SDL and hides the hidraw ones.
"$wine64" reg add "$key" /v "Enable SDL" /t REG_DWORD /d 0 /f
# Keeps the guest's keyboard and mouse out of the HID device list.
"$wine64" reg add "$key" /v DisableInput /t REG_DWORD /d 1 /f
wineserver -w
grep -qi '"Enable SDL"=dword:00000000' "$WINEPREFIX/system.reg"
# Both halves are there: the 64-bit system folder and the 32-bit one beside it.
[ -f "$WINEPREFIX/drive_c/windows/system32/hid.dll" ]
[ -f "$WINEPREFIX/drive_c/windows/syswow64/hid.dll" ]
