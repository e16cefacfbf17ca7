#!/usr/bin/env python3
"""Whole telephones inside the test machine: one USB device with the chip's
HID interface and a sound card (vtel-gadget's "plug CHIP sound=yes"), seen
through the library (its device info names the card) and telsnd (which
plays to that card and records from it).

The telephone's handset is vtel-gadget's: "earpiece FILE" collects what the
host plays to the telephone, "microphone FILE" is what the telephone sends
(raw 48 kHz stereo 16 bit). The card runs at its own pace, a packet a
millisecond, so durations are checked too.

Usage: whole_test.py BUILD_DIR WORK_DIR PHONES_SOCKET. Prints PASS/FAIL and
"figure:" lines; exits 1 when a check failed.
"""
import ctypes
import json
import os
import re
import socket
import sys
import threading
import time
import wave

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import sound_test as st  # noqa: E402  (BUILD_DIR and WORK_DIR are its arguments too)
from signals import CARD_RATE, CH, heard, is_tone, tone, tone_span, wav_is_whole, write_raw  # noqa: E402

BUILD, WORK, PHONES = sys.argv[1], sys.argv[2], sys.argv[3]
ATTACHED = '"event":"电话机插入 "'
REMOVED = '"event":"电话机拔出"'
RECORD_RATE = 8000  # telsnd records 8000 Hz stereo


class Phones:
    """vtel-gadget's control socket: one line out, one line back."""

    def __init__(self):
        self.sock = socket.socket(socket.AF_UNIX)
        self.sock.connect(PHONES)
        self.file = self.sock.makefile("r")

    def run(self, line):
        self.sock.sendall((line + "\n").encode())
        reply = self.file.readline().strip()
        if not reply.startswith("ok"):
            raise RuntimeError("%s -> %s" % (line, reply))
        return reply


class Library:
    """libtelhid through ctypes: events with their arrival times."""

    CB = ctypes.CFUNCTYPE(ctypes.c_int, ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int)

    def __init__(self):
        self.lib = ctypes.CDLL(os.path.join(BUILD, "lib", "manager", "libtelhid.so"))
        self.events = []
        self.cv = threading.Condition()
        self.cb = self.CB(self._event)
        if self.lib.hid_server_start(self.cb, None) != 0:
            raise RuntimeError("hid_server_start failed")

    def _event(self, user, text, length):
        with self.cv:
            self.events.append((time.monotonic(), text[:length].decode()))
            self.cv.notify_all()
        return 0

    def mark(self):
        with self.cv:
            return len(self.events)

    def wait(self, needle, timeout, start=0):
        """(time, text) of the first event from `start` on containing needle."""
        end = time.monotonic() + timeout
        with self.cv:
            while True:
                for e in self.events[start:]:
                    if needle in e[1]:
                        return e
                left = end - time.monotonic()
                if left <= 0:
                    return None
                self.cv.wait(left)

    def info(self, dev):
        buf = ctypes.create_string_buffer(4096)
        n = self.lib.telhid_get_device_info(dev, buf, len(buf))
        return json.loads(buf.value.decode()) if 0 < n < len(buf) else None

    def stop(self):
        self.lib.hid_server_stop()


def plug_whole(phones, lib, chip, t):
    """Plugs a whole telephone; its id, device number, device info and the
    time from the plug until telsnd plays to its card."""
    start = lib.mark()
    t0 = time.monotonic()
    phone_id = int(phones.run("plug %s sound=yes" % chip).split()[2])
    e = lib.wait(ATTACHED, 30, start)
    if e is None:
        raise RuntimeError(chip + " was not announced")
    dev = int(e[1][7:e[1].index(",")])
    print("figure: whole %s: plug to \"Phone attached\" %.0f ms" % (chip, (e[0] - t0) * 1000))
    end = time.monotonic() + 30
    info = lib.info(dev)
    while (info is None or info["sound"] is None) and time.monotonic() < end:
        time.sleep(0.02)
        info = lib.info(dev)
    if info is None or info["sound"] is None:
        raise RuntimeError("no card in the device info of %s: %s" % (chip, info))
    print("figure: whole %s: plug to its card in the device info %.0f ms" %
          (chip, (time.monotonic() - t0) * 1000))
    # Usable once a playback starts on it (snd-usb-audio may still be
    # setting the card up when its node appears).
    probe = os.path.join(WORK, "probe.wav")
    st.write_wav(probe, [0] * (CARD_RATE * CH // 2), CARD_RATE, CH)
    while True:
        t.send(cmd="playwave", filename=probe, device=info["sound"]["device"], playback="once")
        m, seen = t.wait_for('"type":1', 10)
        if m and "escaptime" in m:
            break
        if time.monotonic() > end:
            raise RuntimeError("telsnd never plays to %s: %s" % (info["sound"], seen))
        time.sleep(0.1)
    print("figure: whole %s: plug to telsnd playing to its card %.0f ms" %
          (chip, (time.monotonic() - t0) * 1000))
    # The probe's end, so that its reports never mix with the next playback's.
    t.wait_for('"time":-1', 30)
    return phone_id, dev, info


def known_wav(name, seconds, seed):
    ref = st.pattern(CARD_RATE * seconds, CH, seed)
    path = os.path.join(WORK, name)
    st.write_wav(path, ref, CARD_RATE, CH)
    return ref, path


def test_cards_are_the_telephones(t, phones, lib):
    a = plug_whole(phones, lib, "ht82r83x", t)
    b = plug_whole(phones, lib, "tl8258", t)
    (_, _, infoa), (idb, _, infob) = a, b
    st.check("two whole telephones, two cards",
             infoa["sound"]["card"] != infob["sound"]["card"], (infoa, infob))

    # A playback to telephone B's card reaches B's earpiece, every frame, at
    # the card's pace, with its reports 0, 1, ... and -1 in order.
    seconds = 4
    ref, src = known_wav("to-phone.wav", seconds, 13)
    heard_file = os.path.join(WORK, "earpiece-b.raw")
    phones.run("phone %d" % idb)
    phones.run("earpiece " + heard_file)
    t0 = time.monotonic()
    t.send(cmd="playwave", filename=src, device=infob["sound"]["device"], playback="once")
    end, seen = t.wait_for('"time":-1', 30)
    took = time.monotonic() - t0
    # The end report comes before the drain: wait until the earpiece
    # hears nothing more.
    size, quiet = -1, time.monotonic() + 5
    while time.monotonic() < quiet:
        time.sleep(0.3)
        now = os.path.getsize(heard_file)
        if now == size:
            break
        size = now
    phones.run("earpiece off")
    st.check("playback to the telephone's card reports its end", end is not None, seen)
    reports = [int(m) for x in seen
               for m in re.findall(r'"type":1,"msg":"escaptime","time":(-?\d+)', x)]
    st.check("its reports run 0, 1, ... and -1, in order",
             len(reports) >= 2 and reports[0] == 0 and reports[-1] == -1 and
             all(a < b for a, b in zip(reports[:-1], reports[1:-1])), seen)
    st.check("no error report", not any('"error"' in x for x in seen), seen)
    # Exactly the file from its first frame on; the host's stop after the
    # drain may cancel the last requests in flight (a few milliseconds).
    at, cut_ms, exact = heard(ref, st.read_samples(heard_file, raw=True))
    print("figure: whole telephone: %d s WAV to its earpiece, frame for frame: %s"
          " (the last %.0f ms cut), end report after %.2f s" % (seconds, exact, cut_ms, took))
    st.check("the telephone's earpiece got the file, frame for frame",
             at >= 0 and exact and cut_ms <= 20, (at, cut_ms))
    # The end report may come up to half a second before the drain ends.
    st.check("at the card's pace", seconds - 0.8 <= took <= seconds + 3, took)
    return a


def test_record_from_telephone(t, phones, lib, whole):
    """telsnd records what the telephone's microphone sends: 1 kHz on the
    left, 500 Hz on the right, for 2 s, then silence."""
    phone_id, _, info = whole
    said = os.path.join(WORK, "microphone-a.raw")
    write_raw(said, tone(2, 1000, 500))
    dst = os.path.join(WORK, "from-phone.wav")
    t.send(cmd="recordwave", filename=dst, device=info["sound"]["device"])
    m, seen = t.wait_for('"type":0', 10)
    st.check("recording from the telephone's card starts", m is not None and "error" not in m,
             seen)
    phones.run("phone %d" % phone_id)
    t0 = time.monotonic()
    phones.run("microphone " + said)
    time.sleep(3.5)
    t.send(cmd="exitrecord")
    wall = time.monotonic() - t0
    end, seen = t.wait_for('"time":-1', 10)
    phones.run("microphone off")
    st.check("the recording reports its end", end is not None and
             not any('"error"' in x for x in seen), seen)
    time.sleep(0.3)
    with wave.open(dst, "rb") as w:
        fmt = (w.getframerate(), w.getnchannels(), w.getsampwidth())
        frames = w.getnframes()
    st.check("recorded as 8000 Hz stereo 16 bit", fmt == (RECORD_RATE, 2, 2), fmt)
    got = st.read_samples(dst)
    left, right = tone_span(got, 0, RECORD_RATE), tone_span(got, 1, RECORD_RATE)
    print("figure: whole telephone: microphone 2 s tone recorded: left %.2f s %.0f Hz RMS %.0f,"
          " right %.2f s %.0f Hz RMS %.0f; %.2f s of file in %.2f s" %
          (left[0], left[1], left[2], right[0], right[1], right[2], frames / RECORD_RATE, wall))
    for name, span, want in (("left", left, 1000), ("right", right, 500)):
        st.check("%s channel: the tone, %d Hz, for 2 s" % (name, want), is_tone(span, want, 2), span)
    # A card faster than its clock would give more seconds than passed. On a
    # busy host the card's data lags the wall clock (1.3 s seen with another
    # machine on the same cores), so the lower bound is loose.
    st.check("the file holds about the time it recorded",
             wall - 2.0 <= frames / RECORD_RATE <= wall + 0.5, (frames, wall))


def test_unplug_while_recording(t, phones, lib, whole):
    phone_id, dev, info = whole
    said = os.path.join(WORK, "microphone-long.raw")
    write_raw(said, tone(20, 1000, 500))
    phones.run("phone %d" % phone_id)
    phones.run("microphone " + said)
    dst = os.path.join(WORK, "cut-off.wav")
    t.send(cmd="recordwave", filename=dst, device=info["sound"]["device"])
    m, seen = t.wait_for('"time":1', 10)
    st.check("recording runs before the unplug", m is not None, seen)
    start = lib.mark()
    phones.run("unplug %d" % phone_id)
    gone = lib.wait('{"dev":%d,%s' % (dev, REMOVED), 15, start)
    st.check("unplugged: \"Phone removed\" for the HID side", gone is not None)
    end, seen = t.wait_for('"time":-1', 10)
    st.check("the recording ends with its end report", end is not None, seen)
    err, more = t.wait_for('"type":0,"error":"vexcard"', 5)
    st.check("then the error report: what came after is lost", err is not None, seen + more)
    time.sleep(0.3)
    st.check("the file is whole (its header states its data)", wav_is_whole(dst),
             os.path.getsize(dst))
    kept = tone_span(st.read_samples(dst), 0, RECORD_RATE)
    # The "time" report counts seconds of the wall clock; on a busy host the
    # card's data lags it, so half a second is the bound.
    st.check("and keeps what came before the unplug", kept[0] >= 0.5, kept)

    start = lib.mark()
    phones.run("replug %d" % phone_id)
    back = lib.wait(ATTACHED, 30, start)
    st.check("re-attached: \"Phone attached\"", back is not None)
    if back:
        again = int(back[1][7:back[1].index(",")])
        end = time.monotonic() + 30
        info2 = lib.info(again)
        while (info2 is None or info2["sound"] is None) and time.monotonic() < end:
            time.sleep(0.05)
            info2 = lib.info(again)
        st.check("with the same serial and a card again",
                 info2 is not None and info2["serial"] == info["serial"] and
                 info2["sound"] is not None, info2)
    t.send(cmd="get_snd_all")
    m, _ = t.wait_for("get_snd_all", 5)
    st.check("telsnd goes on", m is not None and t.proc.poll() is None, m)
    print("get_snd_all: %s" % m)


def main():
    phones = Phones()
    phones.run("reset")
    lib = Library()
    t = st.Telsnd()
    try:
        whole = None
        for test in (test_cards_are_the_telephones, test_record_from_telephone,
                     test_unplug_while_recording):
            t0 = time.monotonic()
            try:
                if test is test_cards_are_the_telephones:
                    whole = test(t, phones, lib)
                elif whole:
                    test(t, phones, lib, whole)
                else:
                    st.check(test.__name__, False, "no whole telephone")
            except Exception as e:  # a broken step fails, the others still run
                st.check(test.__name__, False, repr(e))
            print("figure: %s %.1f s" % (test.__name__, time.monotonic() - t0), flush=True)
    finally:
        t.close()
        lib.stop()
        phones.run("reset")
    sys.exit(1 if st.failed else 0)


if __name__ == "__main__":
    main()
