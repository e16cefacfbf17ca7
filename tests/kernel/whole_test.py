#!/usr/bin/env python3
"""Whole telephones inside the test machine: one USB device with the chip's
HID interface and a sound card (vtel-gadget's "plug CHIP sound=yes"), seen
through the library (its device info names the card) and telsnd (which plays
to that card).

No sound data crosses usbip-vudc in this kernel: the controller answers every
isochronous transfer at once with -EXDEV (isochronous endpoints are a "TODO"
in its transfer loop) and never hands it to the gadget. So the gadget side's
card of each telephone (UAC1Gadget, its handset) never moves (its capture
and its playback end in I/O errors), a capture from the telephone's card
gets no frames, and a playback to it runs at the pace of usbip's round trips
instead of the card's clock (a 4 s file took 1.6-4.2 s under emulation). Hence a playback is checked by what telsnd wrote to the
card and reported, not by how long it took; recordings from whole
telephones, and what reaches the handset, are not tested here.

Usage: whole_test.py BUILD_DIR WORK_DIR PHONES_SOCKET. Prints PASS/FAIL and
"figure:" lines; exits 1 when a check failed.
"""
import ctypes
import glob
import json
import os
import re
import socket
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import sound_test as st  # noqa: E402  (BUILD_DIR and WORK_DIR are its arguments too)

BUILD, WORK, PHONES = sys.argv[1], sys.argv[2], sys.argv[3]
ATTACHED = '"event":"电话机插入 "'
REMOVED = '"event":"电话机拔出"'
CARD_RATE, CH = 48000, 2  # the gadget's audio function, stereo both ways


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


def handset_card(phone_id):
    """The gadget side's card of telephone N: under its controller's device."""
    with open("/sys/kernel/config/usb_gadget/vtel%d/UDC" % phone_id) as f:
        udc = f.read().strip()
    for card in glob.glob("/sys/class/udc/%s/device/gadget*/sound/card*" % udc):
        with open(os.path.join(card, "id")) as f:
            return "hw:CARD=%s,DEV=0" % f.read().strip()
    raise RuntimeError("no gadget card under " + udc)


class PcmWatch:
    """Follows the playback of a card through its substream's status in
    /proc while it runs: the most frames an application wrote to it
    (appl_ptr, kept until the device is closed after its drain)."""

    def __init__(self, card):
        self.path = "/proc/asound/card%d/pcm0p/sub0/status" % card
        self.written = 0
        self.states = set()
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._thread.start()

    def _run(self):
        while not self._stop.is_set():
            try:
                with open(self.path) as f:
                    text = f.read()
            except OSError:
                text = ""
            state = re.search(r"^state: *(\w+)", text, re.M)
            if state:
                self.states.add(state.group(1))
            ptr = re.search(r"^appl_ptr *: *(\d+)", text, re.M)
            if ptr:
                self.written = max(self.written, int(ptr.group(1)))
            time.sleep(0.002)

    def stop(self):
        self._stop.set()
        self._thread.join()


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
    (ida, _, infoa), (idb, _, infob) = a, b
    st.check("two whole telephones, two cards",
             infoa["sound"]["card"] != infob["sound"]["card"], (infoa, infob))
    for phone_id in (ida, idb):
        st.check("telephone %d has its handset's card on the gadget side" % phone_id,
                 handset_card(phone_id).startswith("hw:CARD=UAC1Gadget"))

    # A playback to telephone B's card goes through whole: every frame of the
    # file written to the card, its reports 0, 1, ... and -1 in order, no
    # error. (Not its duration: the card keeps the virtual bus's pace.)
    frames = CARD_RATE * 4
    _, src = known_wav("to-phone.wav", 4, 13)
    watch = PcmWatch(infob["sound"]["card"])
    t0 = time.monotonic()
    t.send(cmd="playwave", filename=src, device=infob["sound"]["device"], playback="once")
    end, seen = t.wait_for('"time":-1', 60)
    took = time.monotonic() - t0
    # The drain after the last report: the card's last state is seen.
    time.sleep(0.5)
    watch.stop()
    st.check("playback to the telephone's card reports its end", end is not None, seen)
    reports = [int(m) for x in seen
               for m in re.findall(r'"type":1,"msg":"escaptime","time":(-?\d+)', x)]
    st.check("its reports run 0, 1, ... and -1, in order",
             len(reports) >= 2 and reports[0] == 0 and reports[-1] == -1 and
             all(a < b for a, b in zip(reports[:-1], reports[1:-1])), seen)
    st.check("no error report", not any('"error"' in x for x in seen), seen)
    print("figure: whole telephone: 4 s WAV (%d frames): %d written to its card, end after %.2f s"
          " (usbip's pace)" % (frames, watch.written, took))
    # telsnd pads the last period with silence; a buffer more is a repeat.
    st.check("every frame of the file was written to the card",
             frames <= watch.written <= frames + CARD_RATE // 2, (watch.written, watch.states))
    return a


def test_unplug_while_playing(t, phones, lib, whole):
    phone_id, dev, info = whole
    _, src = known_wav("long.wav", 8, 14)
    t.send(cmd="playwave", filename=src, device=info["sound"]["device"], playback="once")
    m, seen = t.wait_for('"time":1', 10)
    st.check("playback runs before the unplug", m is not None, seen)
    start = lib.mark()
    phones.run("unplug %d" % phone_id)
    gone = lib.wait('{"dev":%d,%s' % (dev, REMOVED), 15, start)
    st.check("unplugged: \"Phone removed\" for the HID side", gone is not None)
    end, seen = t.wait_for('"time":-1', 10)
    st.check("the playback ends with its report", end is not None, seen)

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
        for test in (test_cards_are_the_telephones, test_unplug_while_playing):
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
