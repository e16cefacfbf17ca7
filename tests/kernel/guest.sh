#!/usr/bin/env bash
# Runs one group of tests inside the test machine (chrooted into the host's
# root, as root). Results go to OUT: GROUP.log, and GROUP.result with "pass"
# or "fail"; lines of GROUP.log starting with "figure:" are measurements.
#
#   library       the library with the release build
#   library-asan  the same tests with the AddressSanitizer + UBSan build
#   sound         telsnd on the real sound cards, udev rules
#   whole         whole telephones (HID and sound card on one USB device)
#                 with the library and telsnd
set -uo pipefail
GROUP=$1
OUT=$2
cd "$(dirname "$0")/../.."
ROOT=$PWD
LOG=$OUT/$GROUP.log
: >"$LOG"
failed=0

note() { echo "$*" >>"$LOG"; }
check() { # description, command...
  local what=$1
  shift
  if "$@" >>"$LOG" 2>&1; then
    note "PASS: $what"
  else
    note "FAIL: $what"
    failed=1
  fi
}

# The library's diagnostics at error level that belong to its normal work
# (registering protocols, announcing telephones: whole messages, the list the
# test fixtures use too) or to what the tests do on purpose (unplugging under
# a reader or a writer, a second application finding a telephone held).
routine_errors=$(paste -sd'|' "$ROOT/tests/support/routine_error_lines.txt")
expected_errors=":"$'\t'" ($routine_errors)\$|read failed|write failed|closed from its own reader|held by another process"
no_unexpected_errors() { # log file
  if grep -E '\[(PANIC|FAULT|ERROR)\]' "$1" | grep -Ev "$expected_errors"; then
    echo "the library logged errors no test expected (above)"
    return 1
  fi
}

start_phones() { # build dir
  "$1/tools/vtel/vtel-gadget" /tmp/phones.sock >>"$OUT/$GROUP-gadget.log" 2>&1 &
  PHONES_PID=$!
  for _ in $(seq 100); do
    [ -S /tmp/phones.sock ] && return 0
    sleep 0.05
  done
  note "vtel-gadget did not start"
  return 1
}

stop_phones() {
  kill "$PHONES_PID" 2>/dev/null
  wait "$PHONES_PID" 2>/dev/null
}

# Runs a test program with the library in it: its own lines go to the log,
# the library's (every report) to a file of their own.
library_tests() { # name, command...
  local name=$1 t0=$SECONDS
  shift
  # The library logs every report; on the results share (9p) those writes
  # would slow its reader threads until the kernel drops input reports.
  env TELVM_PHONES=/tmp/phones.sock "$@" >/tmp/$name.log 2>&1
  local rc=$?
  cp /tmp/$name.log "$OUT/$GROUP-$name.log"
  grep -v '^\[[A-Z]*\] [0-9:.]* ' /tmp/$name.log >>"$LOG"
  if ((rc == 0)); then note "PASS: $name tests"; else note "FAIL: $name tests"; failed=1; fi
  check "no unexpected library errors" no_unexpected_errors "$OUT/$GROUP-$name.log"
  note "figure: $name tests $((SECONDS - t0)) s"
}

library_group() { # build dir
  local B=$1
  start_phones "$B" || return 1
  library_tests library "$B/tests/kernel/telhid_realstack_test" --gtest_filter=-WholePhone.*

  # telhid-monitor against the gadgets: announcement and a key.
  "$B/tools/vtel/vtelctl" /tmp/phones.sock reset >/dev/null
  (
    sleep 1
    "$B/tools/vtel/vtelctl" /tmp/phones.sock plug tl8258 >/dev/null
    sleep 4
    "$B/tools/vtel/vtelctl" /tmp/phones.sock key 5 >/dev/null
    sleep 1
  ) | timeout 60 "$B/tools/monitor/telhid-monitor" --linger 500 >"$OUT/$GROUP-monitor.log" 2>&1
  check "telhid-monitor shows the gadget telephone and its key" \
    grep -q '"event":"电话按键","value":"5"' "$OUT/$GROUP-monitor.log"
  stop_phones
}

# The project's udev rules against the real nodes: a telephone's hidraw node
# is tagged uaccess, a HID device with other ids is not.
udev_rules() { # build dir
  local B=$1
  mkdir -p /run/udev/rules.d
  cp dist/70-telhid.rules /run/udev/rules.d/
  start_phones "$B" || return 1
  local ctl="$B/tools/vtel/vtelctl /tmp/phones.sock"
  $ctl reset >/dev/null
  local c n
  for c in sss1629 ht82r83x tl8258 "sss1629 vid=1209 pid=0001"; do
    $ctl plug $c >>"$LOG"
  done
  sleep 1
  for n in /sys/class/hidraw/*; do
    local id
    id=$(sed -n 's/^HID_ID=//p' "$n/device/uevent")
    udevadm test "$n" >"$OUT/udev-$(basename "$n").log" 2>&1
    if grep -q '^TAGS=.*:uaccess:' "$OUT/udev-$(basename "$n").log"; then tagged=yes; else tagged=no; fi
    case "$id" in
    *00001209:00000001) check "udev: $id ($(basename "$n")) is not tagged" [ $tagged = no ] ;;
    *) check "udev: telephone $id ($(basename "$n")) is tagged uaccess" [ $tagged = yes ] ;;
    esac
  done
  stop_phones
}

whole_group() { # build dir
  local B=$1
  start_phones "$B" || return 1
  library_tests whole-library "$B/tests/kernel/telhid_realstack_test" --gtest_filter=WholePhone.*
  mkdir -p /tmp/whole
  library_tests whole-telsnd python3 tests/kernel/whole_test.py "$B" /tmp/whole /tmp/phones.sock
  cp /tmp/whole/telsnd.log "$OUT/whole-telsnd-output.log" 2>/dev/null
  # The call recorder on the same telephones (once the tests above, which
  # hold them in their own process, are done).
  mkdir -p /tmp/whole-telrec
  library_tests whole-telrec python3 tests/kernel/telrec_whole_test.py "$B" /tmp/whole-telrec \
    /tmp/phones.sock
  cp /tmp/whole-telrec/telrec.log "$OUT/whole-telrec-service.log" 2>/dev/null
  check "telrec's library logged no unexpected errors" no_unexpected_errors /tmp/whole-telrec/telrec.log
  stop_phones
}

sound_group() { # build dir
  local B=$1
  local t0=$SECONDS
  mkdir -p /tmp/sound
  python3 tests/kernel/sound_test.py "$B" /tmp/sound >>"$LOG" 2>&1 || failed=1
  cp /tmp/sound/telsnd.log "$OUT/sound-telsnd.log" 2>/dev/null
  note "figure: sound tests $((SECONDS - t0)) s"
}

case "$GROUP" in
library)
  library_group build/release
  udev_rules build/release
  ;;
sound) sound_group build/release ;;
whole) whole_group build/release ;;
library-asan)
  export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
  library_group build/asan
  ;;
*)
  note "unknown group $GROUP"
  failed=1
  ;;
esac

if ((failed)); then echo fail >"$OUT/$GROUP.result"; else echo pass >"$OUT/$GROUP.result"; fi
