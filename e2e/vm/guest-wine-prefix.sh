#!/bin/bash
# Runs inside the guest tree while it is built: makes the 32-bit Wine prefix once, so that a
# boot does not spend a minute on it, and lets Wine's HID bus show hidraw devices.
set -euo pipefail
export HOME=/root WINEPREFIX=/root/.wine WINEARCH=win32 WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml="
wineboot -i
key='HKLM\System\CurrentControlSet\Services\winebus'
# Without SDL off, Wine 8.0 lists HID devices through SDL and hides the hidraw ones.
wine reg add "$key" /v "Enable SDL" /t REG_DWORD /d 0 /f
# Keeps the guest's keyboard and mouse out of the HID device list.
wine reg add "$key" /v DisableInput /t REG_DWORD /d 1 /f
wineserver -w
grep -qi '"Enable SDL"=dword:00000000' "$WINEPREFIX/system.reg"
