#!/bin/bash
# The desktop group's checks inside the desktop guest (tests/kernel/desktop.sh),
# started as root by telvm-checks.service once the system is up. The
# telephones (vtel-gadget) need root; everything an application does runs as
# the user logged in on tty1 (seat0). Results go to the share "out":
# desktop.log (PASS/FAIL and figure: lines) and desktop.result.
U=$1
OUT=/mnt/out
mkdir -p $OUT
modprobe 9pnet_virtio
modprobe 9p
mount -t 9p -o trans=virtio,version=9p2000.L out $OUT
LOG=$OUT/desktop.log
exec >>"$LOG" 2>&1
failed=0
T=/opt/telvm
uid=$(id -u "$U")

note() { echo "$*"; }
not() { ! "$@"; }
check() { # description, command...
  local what=$1
  shift
  if "$@"; then note "PASS: $what"; else note "FAIL: $what"; failed=1; fi
}
as_user() {
  runuser -u "$U" -- env XDG_RUNTIME_DIR=/run/user/$uid \
    DBUS_SESSION_BUS_ADDRESS=unix:path=/run/user/$uid/bus PYTHONPATH=$T/python "$@"
}
finish() {
  cp /run/telvm-gadget.log $OUT/desktop-gadget.log 2>/dev/null
  if ((failed)); then echo fail >$OUT/desktop.result; else echo pass >$OUT/desktop.result; fi
  sync
  systemctl poweroff --no-block
  exit 0
}

# The user's session on seat0, and its sound server.
t0=$(cut -d' ' -f1 /proc/uptime)
session_on_seat() {
  loginctl list-sessions --no-legend | while read -r id _ user seat _; do
    [ "$user" = "$U" ] && [ "$seat" = seat0 ] &&
      [ "$(loginctl show-session "$id" -p Active --value)" = yes ] && echo "$id"
  done | grep -q .
}
for _ in $(seq 120); do session_on_seat && break; sleep 1; done
check "the user is logged in on seat0" session_on_seat
for _ in $(seq 60); do as_user systemctl --user is-active -q wireplumber && break; sleep 1; done
check "PipeWire and WirePlumber run as the user" as_user systemctl --user is-active -q pipewire wireplumber
note "figure: boot to the user's session with its sound server ${t0} s + $(($(cut -d. -f1 /proc/uptime) - ${t0%.*})) s"
((failed)) && finish

# The telephones: vtel-gadget runs since before the login
# (desktop_before_login.sh), with a whole TL8258 plugged then.
ctl() { LD_LIBRARY_PATH=$T $T/vtelctl /run/phones.sock "$@"; }
session_since() { # the user's session on seat0: its start, microseconds since boot
  loginctl list-sessions --no-legend | while read -r id _ user seat _; do
    [ "$user" = "$U" ] && [ "$seat" = seat0 ] && loginctl show-session "$id" -p TimestampMonotonic --value
  done | head -n1
}
early=$(sed -n 's/^ok phone \([0-9]*\) .*/\1/p' /run/telvm-before-login.plug 2>/dev/null)
plugged_before_login() {
  [ -n "$early" ] && [ "$(cat /run/telvm-before-login.time)" -lt "$(session_since)" ]
}
check "a whole telephone was plugged before the user logged in" plugged_before_login

# 1. Access: the seat's ACL on a whole telephone's hidraw, USB and sound
# nodes; none on a HID device whose ids the rules do not list.
late=$(ctl plug ht82r83x sound=yes | sed -n 's/^ok phone \([0-9]*\) .*/\1/p')
ctl plug sss1629 vid=1209 pid=0001
# A standard HID telephone: the library drives it by its usage page, the
# rules do not list its ids.
ctl plug std-headset
udevadm settle -t 30
has_acl() { getfacl -p "$1" 2>/dev/null | grep -q "^user:$U:rw"; }
for n in /sys/class/hidraw/hidraw*; do
  node=/dev/$(basename "$n")
  usb=$(readlink -f "$n/device/../..")
  id=$(sed -n 's/^HID_ID=//p' "$n/device/uevent")
  case "$id" in
  *00001209:00000001 | *00001209:00007E11)
    check "no ACL on $node, a device the rules do not list ($id)" not has_acl "$node"
    ;;
  *)
    when=after
    [ "$(cat "$usb/idVendor")" = 2488 ] && when=before
    check "the user's ACL on the telephone's $node (plugged $when the login)" has_acl "$node"
    check "the user's ACL on its USB node" \
      has_acl "/dev/bus/usb/$(printf %03d "$(cat "$usb/busnum")")/$(printf %03d "$(cat "$usb/devnum")")"
    for c in "$usb"/*/sound/card*; do
      check "the user's ACL on its card's control node" has_acl "/dev/snd/controlC${c##*card}"
    done
    ;;
  esac
done

# The user's application on the telephone it may not open (the standard
# HID telephony devices are the library's when its configuration says so):
# the library says so once, naming the rules file, and leaves it closed.
as_user sh -c 'mkdir -p "$HOME/.config" && echo HID_TELEPHONY=1 >"$HOME/.config/.vexconfig"'
as_user python3 $T/desktop_test.py denied 1209:7e11 30 >/tmp/denied.out 2>&1
rc=$?
as_user sh -c 'rm "$HOME/.config/.vexconfig"'
cp /tmp/denied.out $OUT/
check "the library tells the user once that it has no access to 1209:7E11 ($rc)" [ $rc = 0 ]

# 2. Which card: the device info, read by the user's application.
as_user python3 $T/desktop_test.py devices 30 /tmp/devices.json >$OUT/devices-library.log 2>&1
cp /tmp/devices.json $OUT/devices.json
note "device info: $(cat $OUT/devices.json)"
# Each telephone's card: number, device name, and the serial in its info.
own_card() { # card serial: the card belongs to the USB device of that serial
  [ -n "$1" ] && [ "$(cat /sys/class/sound/card$1/device/../serial 2>/dev/null)" = "$2" ]
}
for vid in 2488 04d9; do
  read -r c dev serial < <(python3 -c 'import json,sys
d=[x for x in json.load(open(sys.argv[1])) if x["vid"]==sys.argv[2]]
if d and d[0]["sound"]: print(d[0]["sound"]["card"], d[0]["sound"]["device"], d[0]["serial"])' \
    $OUT/devices.json $vid)
  check "the device info of $vid:$serial names its own card (card $c, $dev)" own_card "$c" "$serial"
  # The one plugged after the login is the one the sound server is made to hold.
  card=$c
  phone_device=$dev
done

# The call-logger example as the user's application: it sees both
# telephones attach, their events arrive, and the state query it answers a
# hook change with reaches each telephone byte for byte.
# (An install puts it under telhid, the packages under libtelhid-dev.)
example=$(ls /usr/share/doc/{telhid,libtelhid-dev}/examples/call_logger.py 2>/dev/null | head -n1)
as_user python3 "$example" >/tmp/logger.out 2>/tmp/logger.err &
for _ in $(seq 300); do [ "$(grep -c '^phone [0-9]* is ' /tmp/logger.out)" -ge 2 ] && break; sleep 0.1; done
check "the call logger ($example) sees both telephones attach" \
  [ "$(grep -c '^phone [0-9]* is .*"sound": {' /tmp/logger.out)" -ge 2 ]
for id in $early $late; do
  answer=$(printf 'phone %s\nclear\nhandset up\nexpect 21 10000\n' "$id" | ctl | tail -n1)
  check "telephone $id: the logger's state query arrives as FF 01 21 ($answer)" [ "$answer" = "ok FF 01 21" ]
done
logged_hook_changes() { [ "$(grep -c '"event": "handset_up"' /tmp/logger.out)" -ge 2 ]; }
check "the logger has both hook changes" logged_hook_changes

# Two applications on one telephone: a second one, while the logger holds
# them, hears that another process (the logger's pid) holds them and opens
# nothing; once the logger ends, it takes them.
as_user python3 $T/desktop_test.py second 90 >/tmp/second.out 2>&1 &
second=$!
for _ in $(seq 200); do grep -q 'held by another process' /tmp/second.out && break; sleep 0.1; done
sleep 1
holder=$(sed -n 's/.*held by another process (pid \([0-9]*\)).*/\1/p' /tmp/second.out | head -n1)
held_by_logger() { [ -n "$holder" ] && grep -q call_logger "/proc/$holder/cmdline"; }
check "a second application hears the telephone is held by the logger (pid $holder)" held_by_logger
check "and opens nothing while it is" not grep -q '^event' /tmp/second.out
t1=$SECONDS
[ -n "$holder" ] && kill "$holder"
wait "$second"
check "it takes a telephone once the logger has ended" [ $? = 0 ]
note "figure: second application: logger ended to its \"Phone attached\" $((SECONDS - t1)) s"
cp /tmp/logger.out /tmp/logger.err /tmp/second.out $OUT/ 2>/dev/null

# 3. telsnd as the user's service.
as_user systemctl --user enable --now telsnd@5000
sleep 1
check "telsnd@5000 runs as the user's service" as_user systemctl --user is-active -q telsnd@5000
check "and as the user" [ "$(ps -o user= -C telsnd | head -n1)" = "$U" ]

# 2 (sound). telsnd, the user's service, plays to exactly the telephone's
# card and records from it: the telephone's earpiece hears the file frame for
# frame, and the recording holds what its microphone says (vtel-gadget's
# handset files, raw 48 kHz stereo).
handset() { note "handset $*: $(printf 'phone %s\n%s %s\n' "$late" "$1" "$2" | ctl | tail -n1)"; }
signals() { (cd $T && python3 -c "import signals, sys, wave; $1" "${@:2}"); }
signals 'import random; r = random.Random(7); s = [r.randint(-20000, 20000) for _ in range(48000 * 2 * 2)]
with wave.open(sys.argv[1], "wb") as w:
    w.setnchannels(2); w.setsampwidth(2); w.setframerate(48000)
    w.writeframes(signals.struct.pack("<%dh" % len(s), *s))
signals.write_raw(sys.argv[2], signals.tone(2, 1000, 500))' $T/known.wav $T/said.raw
chmod 644 $T/known.wav
handset earpiece /tmp/earpiece.raw
# WirePlumber opens a new card for a moment to probe it: a busy start is
# tried again.
for _ in $(seq 10); do
  as_user python3 $T/desktop_test.py play 5000 "$phone_device" $T/known.wav >/tmp/known.out && break
  sleep 1
done
sleep 1
handset earpiece off
check "telsnd plays to the telephone's card: its earpiece hears the file, frame for frame" \
  signals 'ref = list(signals.struct.unpack("<%dh" % (48000 * 4), wave.open(sys.argv[1]).readframes(96000)))
raw = open(sys.argv[2], "rb").read()
at, cut, exact = signals.heard(ref, list(signals.struct.unpack("<%dh" % (len(raw) // 2), raw)))
print("figure: desktop: earpiece heard the file from byte %d, exact %s, last %.0f ms cut" % (at, exact, cut))
sys.exit(not (at >= 0 and exact and cut <= 20))' $T/known.wav /tmp/earpiece.raw
# The microphone speaks once the recording runs (its start report).
rm -f /tmp/from-phone.wav /tmp/from-phone.out
for _ in $(seq 10); do
  as_user python3 $T/desktop_test.py record 5000 "$phone_device" /tmp/from-phone.wav 4 \
    >/tmp/from-phone.out &
  recorder=$!
  for _ in $(seq 100); do grep -q '"time": 0' /tmp/from-phone.out && break; sleep 0.1; done
  grep -q '"time": 0' /tmp/from-phone.out && break
  wait $recorder
  sleep 1
done
handset microphone $T/said.raw
wait $recorder
handset microphone off
note "$(grep '^figure:' /tmp/from-phone.out)"
check "telsnd records from the telephone's card what its microphone says" \
  signals 'w = wave.open(sys.argv[1]); s = list(signals.struct.unpack("<%dh" % (w.getnframes() * 2), w.readframes(w.getnframes())))
l, r = signals.tone_span(s, 0, 8000), signals.tone_span(s, 1, 8000)
print("figure: desktop: recorded from the telephone: left %s, right %s" % (l, r))
sys.exit(not (signals.is_tone(l, 1000, 2) and signals.is_tone(r, 500, 2)))' /tmp/from-phone.wav
cp /tmp/known.out /tmp/from-phone.out $OUT/ 2>/dev/null

# 4. With the sound server holding the telephone's card.
# Its name and its serial number: names run past telsnd's 63 characters
# for a device ("pipewire:NODE=alsa_output.usb-<maker>_<product>_<serial>-01.
# analog-stereo"), the serial always fits.
as_user pw-dump >$OUT/pw-dump.json 2>/dev/null
read -r sink serial < <(PYTHONPATH=$T/python python3 $T/desktop_test.py node "$card" Audio/Sink <$OUT/pw-dump.json)
note "the telephone's sink: $sink (serial $serial)"
check "PipeWire has a sink of the telephone's card" [ -n "$sink" ]
sox_free=$T/tone.wav
python3 - "$sox_free" <<'PY'
import math, struct, sys, wave
with wave.open(sys.argv[1], "wb") as w:
    w.setnchannels(2); w.setsampwidth(2); w.setframerate(48000)
    w.writeframes(b"".join(struct.pack("<hh", v, v) for v in
        (int(8000 * math.sin(2 * math.pi * 440 * i / 48000)) for i in range(48000 * 3))))
PY
chmod 644 "$sox_free"
# The other stream: 30 s of the same tone, longer than the checks below.
long_tone=$T/long-tone.wav
python3 - "$long_tone" <<'PY'
import math, struct, sys, wave
second = b"".join(struct.pack("<hh", v, v) for v in
    (int(8000 * math.sin(2 * math.pi * 440 * i / 48000)) for i in range(48000)))
with wave.open(sys.argv[1], "wb") as w:
    w.setnchannels(2); w.setsampwidth(2); w.setframerate(48000)
    w.writeframes(second * 30)
PY
chmod 644 "$long_tone"
as_user pw-play --target "$sink" "$long_tone" &
held=$!
sleep 1
t1=$SECONDS
as_user timeout 30 python3 $T/desktop_test.py play 5000 "$phone_device" "$sox_free" >/tmp/held.out
rc=$?
cat /tmp/held.out
failed_at_once() { [ $rc = 1 ] && [ $((SECONDS - t1)) -lt 25 ]; }
check "$phone_device on the held card fails with telsnd's error report ($rc), and never hangs" \
  failed_at_once
note "figure: $phone_device on the held card failed after $((SECONDS - t1)) s"
check "telsnd's status gives the reason (busy)" grep -qi '^status: play error: .*busy' /tmp/held.out
t1=$SECONDS
check "pipewire:NODE=<the telephone's sink> plays while the other stream goes on" \
  as_user timeout 30 python3 $T/desktop_test.py play 5000 "pipewire:NODE=$serial" "$sox_free"
note "figure: the playback through PipeWire took $((SECONDS - t1)) s"
read -r _ source_serial < <(PYTHONPATH=$T/python python3 $T/desktop_test.py node "$card" Audio/Source <$OUT/pw-dump.json)
note "the telephone's source: serial $source_serial"
# The microphone speaks once the recording runs (its start report): on a
# loaded machine the start can take a while, and the check stays strict.
# The recording lasts 6 s, so that a tone the emulated guest starts a second
# or more after the start report still ends inside it (with 3 s, a tone
# started 1.6 s late was cut to 1.4 s).
rm -f /tmp/through-pw.wav /tmp/through-pw.out
as_user timeout 30 python3 $T/desktop_test.py record 5000 "pipewire:NODE=$source_serial" \
  /tmp/through-pw.wav 6 >/tmp/through-pw.out &
recorder=$!
for _ in $(seq 150); do grep -q '"time": 0' /tmp/through-pw.out && break; sleep 0.1; done
handset microphone $T/said.raw
wait $recorder
handset microphone off
note "$(grep '^figure:' /tmp/through-pw.out)"
# (The sound server may scale the level: only the tones and their length.)
# In an emulated guest the sound server's graph runs late now and then and
# drops what it could not take (0.75 s and 1.38 s of 6 s in two runs on an
# idle machine; telsnd saw no overrun): the recording is that much shorter
# than asked. The tones must be whole but for what the recording as a whole
# lacks, and at least a second long; a loss of half the recording fails.
check "pipewire:NODE=<the telephone's source> records its microphone meanwhile" \
  signals 'w = wave.open(sys.argv[1]); s = list(signals.struct.unpack("<%dh" % (w.getnframes() * 2), w.readframes(w.getnframes())))
l, r = signals.tone_span(s, 0, 8000, 500), signals.tone_span(s, 1, 8000, 500)
print("figure: desktop: recorded through PipeWire: left %s, right %s" % (l, r))
loud = [i for i, v in enumerate(s[0::2]) if abs(v) > 500]
lost = max(0.0, 6 - len(s) / 2 / 8000)
print("figure: desktop: through PipeWire the tone is loud from %.2f s to %.2f s; the sound server lost %.2f s of 6 s" % (loud[0] / 8000 if loud else -1, loud[-1] / 8000 if loud else -1, lost))
sys.exit(not (lost <= 3 and all(max(1, 2 - 0.3 - lost) <= t[0] <= 2 + 0.3 and abs(t[1] - hz) <= hz * 0.03 for t, hz in ((l, 1000), (r, 500)))))' \
  /tmp/through-pw.wav
cp /tmp/through-pw.out /tmp/through-pw.wav $OUT/ 2>/dev/null
check "the other stream played on meanwhile" kill -0 $held
kill $held
wait $held
as_user journalctl --user -u telsnd@5000 --no-pager -n 200 >$OUT/telsnd-journal.log 2>&1

# 3 (end). The service stops cleanly, and a stop in mid-recording leaves a
# finished file: a WAV header stating exactly the data written.
modprobe snd-aloop
udevadm settle -t 30
stop_wav=/tmp/telsnd-stop.wav
rm -f $stop_wav
as_user python3 $T/desktop_test.py record 5000 plughw:CARD=Loopback,DEV=1 $stop_wav \
  >/tmp/stop-record.out 2>&1 &
recorder=$!
# Its start report (python alone takes seconds to start on an emulated machine).
for _ in $(seq 300); do grep -q '"time": 0' /tmp/stop-record.out && break; sleep 0.1; done
sleep 2
as_user systemctl --user stop telsnd@5000
wait $recorder
rc=$?
cp /tmp/stop-record.out $OUT/ 2>/dev/null
check "a recording under way at the stop got its start and end reports ($rc)" [ $rc = 0 ]
wav_finished() {
  python3 - "$1" <<'PY'
import struct, sys
d = open(sys.argv[1], "rb").read()
print("recording at the stop: %d bytes" % len(d))
sys.exit(not (len(d) > 44 and d[:4] == b"RIFF" and d[36:40] == b"data"
              and struct.unpack_from("<I", d, 4)[0] == len(d) - 8
              and struct.unpack_from("<I", d, 40)[0] == len(d) - 44 and len(d) % 4 == 0))
PY
}
check "its WAV header states the data written" wav_finished $stop_wav
check "telsnd said it stopped on SIGTERM" \
  as_user sh -c 'journalctl --user -u telsnd@5000 --no-pager | grep -q "telsnd: stopped on SIGTERM"'
check "systemctl --user stop ends telsnd cleanly" not as_user systemctl --user is-failed -q telsnd@5000

# 4. The call recorder as the user's service, from the packages: it records
# from the card the sound server holds (its PipeWire source, found by
# itself), and a restart in mid-call leaves a whole file and a closed row.
as_user systemctl --user start telrec
telrec_source() {
  as_user telrec status | tee /tmp/telrec-status.out | grep -q "): card pipewire:NODE="
}
for _ in $(seq 150); do telrec_source && break; sleep 0.2; done
cp /tmp/telrec-status.out $OUT/ 2>/dev/null
check "telrec.service runs as the user and records from the PipeWire source" telrec_source
# (Its telephones: the two whole ones, each with its source.)
handset "handset" up
sleep 1
handset microphone $T/said.raw
sleep 3
handset microphone off
handset "handset" down
telrec_rows() { # status: the number of rows with it
  as_user telrec list --json | python3 -c 'import json, sys
print(sum(1 for c in json.load(sys.stdin) if c["status"] == sys.argv[1]))' "$1"
}
mp3_whole() { # the MP3 recordings of rows with status $1 start with a frame or a tag
  as_user telrec list --json | python3 -c 'import json, os, sys
rows = [c for c in json.load(sys.stdin) if c["status"] == sys.argv[1]]
ok = bool(rows)
for c in rows:
    d = open(c["recording"], "rb").read(4) if c["recording"] else b""
    ok = ok and c["size"] > 1000 and os.path.getsize(c["recording"]) == c["size"] and (
        d[:3] == b"ID3" or (len(d) > 1 and d[0] == 0xFF and d[1] & 0xE0 == 0xE0))
    print("%s: %s, %d bytes, %.1f s" % (c["status"], c["recording"], c["size"], c["length"]))
sys.exit(not ok)' "$1"
}
for _ in $(seq 100); do [ "$(telrec_rows recorded)" = 1 ] && break; sleep 0.2; done
check "the call is logged as recorded, its MP3 file whole" mp3_whole recorded
handset "handset" up
sleep 2
as_user systemctl --user restart telrec
for _ in $(seq 100); do [ "$(telrec_rows interrupted)" = 1 ] && break; sleep 0.2; done
handset "handset" down
check "a restart in mid-call closes the call's row (interrupted), its file whole" \
  mp3_whole interrupted
check "and telrec runs again" as_user systemctl --user is-active -q telrec
check "no call left open" [ "$(telrec_rows "in progress")" = 0 ]
as_user systemctl --user stop telrec
as_user journalctl --user -u telrec --no-pager -n 300 >$OUT/telrec-journal.log 2>&1
check "telrec stopped cleanly" not as_user systemctl --user is-failed -q telrec
kill %1 2>/dev/null
finish
