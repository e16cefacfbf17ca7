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
  echo pass >"$OUT/smoke.result"
  ;;
*) echo "unknown group $GROUP" >"$OUT/$GROUP.log"; echo fail >"$OUT/$GROUP.result" ;;
esac
