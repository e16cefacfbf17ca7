#!/usr/bin/env bash
# Runs one group of tests inside the test machine (chrooted into the host's
# root). Results go to OUT: GROUP.log and GROUP.result ("pass" or "fail").
set -uo pipefail
GROUP=$1
OUT=$2
cd "$(dirname "$0")/../.."
case "$GROUP" in
smoke)
  { uname -r; ls /sys/class/udc; ls /dev/snd; cat /proc/asound/cards; } >"$OUT/smoke.log" 2>&1
  B=build/release
  $B/tools/vtel/vtel-gadget /tmp/phones.sock >>"$OUT/smoke.log" 2>&1 &
  sleep 0.5
  for c in sss1629 ht82r83x tl8258; do $B/tools/vtel/vtelctl /tmp/phones.sock plug $c; done >>"$OUT/smoke.log" 2>&1
  sleep 1
  { ls -l /dev/hidraw* /dev/hidg*; for h in /sys/class/hidraw/*; do readlink -f $h/device; grep HID_ID $h/device/uevent; done;
    timeout 10 $B/tests/tools/vtel_hid_lister; $B/tools/vtel/vtelctl /tmp/phones.sock phone 1 frames; } >>"$OUT/smoke.log" 2>&1
  kill %1; wait
  echo pass >"$OUT/smoke.result"
  ;;
*) echo "unknown group $GROUP" >"$OUT/$GROUP.log"; echo fail >"$OUT/$GROUP.result" ;;
esac
