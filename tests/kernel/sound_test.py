#!/usr/bin/env python3
"""telsnd on real ALSA cards inside the test machine.

Cards: snd-dummy (card 0, a Master control), snd-aloop (what is played on
hw:Loopback,0,N is captured on hw:Loopback,1,N) and qemu's USB sound card.
Usage: sound_test.py BUILD_DIR WORK_DIR. Prints PASS/FAIL lines and
"figure:" lines; exits 1 when a check failed.
"""
import os
import random
import re
import socket
import struct
import subprocess
import sys
import time
import wave

BUILD, WORK = sys.argv[1], sys.argv[2]
TELSND = os.path.join(BUILD, "telsnd", "telsnd")
PORT = 5077
failed = []


def check(what, ok, detail=""):
    print(("PASS: " if ok else "FAIL: ") + what + ("" if ok else "  " + str(detail)), flush=True)
    if not ok:
        failed.append(what)


def pattern(frames, channels, seed):
    rnd = random.Random(seed)
    return [rnd.randint(-20000, 20000) for _ in range(frames * channels)]


def write_wav(path, samples, rate, channels):
    with wave.open(path, "wb") as w:
        w.setnchannels(channels)
        w.setsampwidth(2)
        w.setframerate(rate)
        w.writeframes(struct.pack("<%dh" % len(samples), *samples))


def read_samples(path, raw=False):
    if raw:
        data = open(path, "rb").read()
    else:
        with wave.open(path, "rb") as w:
            data = w.readframes(w.getnframes())
    return list(struct.unpack("<%dh" % (len(data) // 2), data[: len(data) // 2 * 2]))


def matching_frames(ref, got, channels):
    """Share of ref's frames found in got, in order. Cards may lose or repeat
    a period under load (and a capture may start late): the count is taken
    over runs, re-aligning after each break."""
    fs = 2 * channels
    rb = struct.pack("<%dh" % len(ref), *ref)
    gb = struct.pack("<%dh" % len(got), *got)
    n = len(rb) // fs

    def find(needle, start, end):
        i = gb.find(needle, start, end)
        while i >= 0 and i % fs:
            i = gb.find(needle, i + 1, end)
        return i

    r = g = -1
    for start in range(0, n - 4, max(1, n // 20)):
        i = find(rb[start * fs : (start + 4) * fs], 0, len(gb))
        if i >= 0:
            r, g = start * fs, i
            break
    if r < 0:
        return 0
    matched = 0
    while r < len(rb) and g < len(gb):
        if gb[g : g + fs] == rb[r : r + fs]:
            matched += 1
            r += fs
            g += fs
            continue
        k = find(rb[r : r + 4 * fs], g, g + 4096 * fs)
        if k < 0:
            r += fs
        else:
            g = k
    return matched / n


class Telsnd:
    def __init__(self):
        self.out = open(os.path.join(WORK, "telsnd.log"), "wb")
        self.proc = subprocess.Popen([TELSND, str(PORT)], stdout=self.out, stderr=subprocess.STDOUT)
        for _ in range(100):
            try:
                self.sock = socket.create_connection(("127.0.0.1", PORT), timeout=1)
                break
            except OSError:
                time.sleep(0.05)
        else:
            raise RuntimeError("telsnd does not listen")
        self.pending = ""
        self.backlog = []  # whole messages read but not handed out yet

    def send(self, **fields):
        text = "{" + ",".join('"%s":"%s"' % kv for kv in fields.items()) + "}"
        self.sock.sendall(text.encode())

    def messages(self, timeout):
        """Messages arriving within the timeout (split by braces), after those
        a wait_for read but did not hand out."""
        end = time.monotonic() + timeout
        out, self.backlog = self.backlog, []
        while True:
            while True:
                depth, cut, instr = 0, -1, False
                for i, ch in enumerate(self.pending):
                    if ch == '"':
                        instr = not instr
                    elif not instr and ch in "{[":
                        depth += 1
                    elif not instr and ch in "}]":
                        depth -= 1
                        if depth == 0:
                            cut = i + 1
                            break
                if cut < 0:
                    break
                out.append(self.pending[:cut])
                self.pending = self.pending[cut:]
            left = end - time.monotonic()
            if left <= 0:
                return out
            self.sock.settimeout(left)
            try:
                data = self.sock.recv(65536)
            except socket.timeout:
                return out
            if not data:
                return out
            self.pending += data.decode(errors="replace")

    def wait_for(self, needle, timeout):
        """The first message containing needle and those before it. Messages
        that came in the same read after it (a playback's start and end can)
        stay for the next call."""
        end = time.monotonic() + timeout
        seen = []
        while True:
            batch, self.backlog = self.backlog, []
            if not batch:
                left = end - time.monotonic()
                if left <= 0:
                    return None, seen
                batch = self.messages(min(0.2, max(0.01, left)))
            for i, m in enumerate(batch):
                seen.append(m)
                if needle in m:
                    self.backlog = batch[i + 1:]
                    return m, seen

    def close(self):
        self.sock.close()
        self.proc.terminate()
        self.proc.wait(timeout=10)
        self.out.close()


def arecord(device, rate, channels, seconds, path):
    """Starts capturing; returns once the capture runs (data arrives)."""
    p = subprocess.Popen(["arecord", "-q", "-D", device, "-f", "S16_LE", "-r", str(rate),
                          "-c", str(channels), "-t", "raw", "-d", str(seconds), path])
    end = time.monotonic() + 5
    while time.monotonic() < end and (not os.path.exists(path) or os.path.getsize(path) == 0):
        time.sleep(0.05)
    return p


def test_lists(t):
    t.send(cmd="get_snd_all")
    m, _ = t.wait_for("get_snd_all", 5)
    check("get_snd_all answers", m is not None)
    if not m:
        return
    print("get_snd_all: " + m)
    capture, _, playback = m.partition('"playlist"')
    for card in ("Loopback", "Dummy"):
        check("capture list has " + card, card in capture, m)
    for card in ("Loopback", "Dummy", "USB Audio"):
        check("playback list has " + card, card in playback, m)
    check("the playback-only USB card is not in the capture list", "USB Audio" not in capture, m)
    check("items name plughw devices", re.search(r'"device":"plughw:\d+,\d+"', m) is not None, m)


def test_play_wav(t):
    rate, ch = 48000, 2
    ref = pattern(rate * 3 // 2, ch, 1)
    src = os.path.join(WORK, "play.wav")
    write_wav(src, ref, rate, ch)
    cap = os.path.join(WORK, "play-capture.raw")
    rec = arecord("hw:Loopback,1,0", rate, ch, 5, cap)
    t0 = time.monotonic()
    t.send(cmd="playwave", filename=src, device="hw:Loopback,0,0", playback="once")
    end, seen = t.wait_for('"time":-1', 10)
    check("WAV playback reports its end", end is not None, seen)
    check("WAV playback starts with time 0", any('"time":0' in m for m in seen), seen)
    print("figure: 1.5 s WAV played in %.2f s" % (time.monotonic() - t0))
    rec.wait(timeout=15)
    share = matching_frames(ref, read_samples(cap, raw=True), ch)
    print("figure: WAV on hw:Loopback: %.4f of the frames captured bit-exact" % share)
    # Bit-exact where it arrived; a loaded machine may lose a few periods.
    check("WAV captured on the loopback's other side", share >= 0.85, share)


def test_play_mp3(t):
    rate, ch = 44100, 2
    import math
    n = rate * 2
    tone = []
    for i in range(n):
        v = int(12000 * math.sin(2 * math.pi * 440 * i / rate)) if i > rate // 4 else 0
        tone += [v, v // 2]
    src_wav = os.path.join(WORK, "tone.wav")
    write_wav(src_wav, tone, rate, ch)
    mp3 = os.path.join(WORK, "tone.mp3")
    ref_wav = os.path.join(WORK, "tone-decoded.wav")
    subprocess.run(["lame", "--quiet", "-b", "192", src_wav, mp3], check=True)
    subprocess.run(["lame", "--quiet", "--decode", mp3, ref_wav], check=True)
    ref = read_samples(ref_wav)
    cap = os.path.join(WORK, "mp3-capture.raw")
    rec = arecord("hw:Loopback,1,1", rate, ch, 5, cap)
    t.send(cmd="playwave", filename=mp3, device="hw:Loopback,0,1", playback="once")
    end, seen = t.wait_for('"time":-1', 10)
    check("MP3 playback reports its end", end is not None, seen)
    rec.wait(timeout=15)
    got = read_samples(cap, raw=True)

    def onset(s):
        return next((i for i in range(0, len(s), 2) if abs(s[i]) > 3000), -1)

    a, b = onset(ref), onset(got)
    check("MP3 sound reached the loopback", a >= 0 and b >= 0)
    if a < 0 or b < 0:
        return
    # Windows of 0.2 s, each aligned on its own: a period lost under load
    # shifts what follows, and must not count as a difference.
    errors = []
    for w in range(5):
        r0 = a + w * rate // 5 * 2
        best = None
        for shift in sorted(range(-2048, 2049, 2), key=abs):
            g0 = b + w * rate // 5 * 2 + shift
            m = min(rate // 5 * 2, len(ref) - r0, len(got) - g0)
            if g0 < 0 or m < 2000:
                continue
            err = sum(abs(ref[r0 + k] - got[g0 + k]) for k in range(0, m, 97)) / (m / 97)
            best = err if best is None else min(best, err)
            if best < 1:
                break
        if best is not None:
            errors.append(best)
    errors.sort()
    best = errors[len(errors) // 2] if errors else 1e9
    print("figure: MP3 on hw:Loopback: mean sample difference %.1f" % best)
    # Decoders may round differently; a wrong rate or channel order is
    # thousands off.
    check("MP3 captured on the loopback matches the decoded file", best < 64, best)


def test_record(t):
    rate, ch = 8000, 2
    ref = pattern(rate * 2, ch, 2)
    src = os.path.join(WORK, "known.wav")
    write_wav(src, ref, rate, ch)
    dst = os.path.join(WORK, "recorded.wav")
    t.send(cmd="recordwave", filename=dst, device="hw:Loopback,1,2")
    m, seen = t.wait_for('"type":0', 5)
    check("recording starts", m is not None and "vexcard" not in m, seen)
    time.sleep(0.3)
    subprocess.run(["aplay", "-q", "-D", "hw:Loopback,0,2", src], check=False, timeout=15)
    time.sleep(0.3)
    t.send(cmd="exitrecord")
    end, seen = t.wait_for('"time":-1', 5)
    check("recording reports its end", end is not None, seen)
    time.sleep(0.2)
    with wave.open(dst, "rb") as w:
        check("recording is 8000 Hz stereo 16 bit",
              (w.getframerate(), w.getnchannels(), w.getsampwidth()) == (8000, 2, 2))
    share = matching_frames(ref, read_samples(dst), ch)
    print("figure: recording from hw:Loopback: %.4f of the known frames found" % share)
    check("recording from the loopback contains the signal", share >= 0.85, share)


def test_pause_resume_stop_replace(t):
    rate, ch = 8000, 2
    long_wav = os.path.join(WORK, "long.wav")
    write_wav(long_wav, pattern(rate * 8, ch, 3), rate, ch)
    other = os.path.join(WORK, "other.wav")
    write_wav(other, pattern(rate * 8, ch, 4), rate, ch)
    t.send(cmd="playwave", filename=long_wav, device="hw:Loopback,0,3", playback="once")
    m, seen = t.wait_for('"time":1', 5)
    check("long playback runs", m is not None, seen)
    t.send(cmd="pausewave")
    time.sleep(0.3)
    t.messages(0.1)
    quiet = t.messages(2.5)
    check("no progress while paused", not any("escaptime" in x for x in quiet), quiet)
    t.send(cmd="resumewave")
    m, seen = t.wait_for("escaptime", 3)
    check("progress again after resume", m is not None and '"time":-1' not in m, seen)
    t.send(cmd="playwave", filename=other, device="hw:Loopback,0,3", playback="once")
    m, seen = t.wait_for('"time":0', 5)
    check("replacing: the old playback ends and the new one starts",
          m is not None and any('"time":-1' in x for x in seen), seen)
    t0 = time.monotonic()
    t.send(cmd="exitplay")
    m, seen = t.wait_for('"time":-1', 3)
    check("exitplay ends the playback", m is not None, seen)
    print("figure: exitplay to end report %.0f ms" % ((time.monotonic() - t0) * 1000))


def test_volume(t):
    for value in ("40", "75"):
        t.send(cmd="setvolume", device="hw:0", value=value, spk="1")
        end = time.monotonic() + 5
        while True:
            out = subprocess.run(["amixer", "-c", "Dummy", "get", "Master"], capture_output=True,
                                 text=True).stdout
            levels = [int(x) for x in re.findall(r"\[(\d+)%\]", out)]
            if time.monotonic() > end or (levels and all(abs(x - int(value)) <= 2 for x in levels)):
                break
            time.sleep(0.2)
        check("setvolume %s%% reaches the Master control of card 0" % value,
              levels and all(abs(x - int(value)) <= 2 for x in levels), out)


def test_usb_card_unplug(t):
    """qemu's USB card goes away (its driver unbound) in the middle of a
    playback: the playback ends with its report, the service goes on."""
    rate, ch = 48000, 2
    src = os.path.join(WORK, "usb.wav")
    write_wav(src, pattern(rate * 6, ch, 5), rate, ch)
    t.send(cmd="playwave", filename=src, device="plughw:CARD=Audio,DEV=0", playback="once")
    m, seen = t.wait_for('"time":1', 6)
    check("playback on the USB card runs", m is not None, seen)
    drv = "/sys/bus/usb/drivers/snd-usb-audio"
    ifaces = [x for x in os.listdir(drv) if ":" in x]
    for i in ifaces:
        with open(os.path.join(drv, "unbind"), "w") as f:
            f.write(i)
    m, seen = t.wait_for('"time":-1', 8)
    check("unplugged USB card ends the playback with its report", m is not None, seen)
    t.send(cmd="get_snd_all")
    m, _ = t.wait_for("get_snd_all", 5)
    check("the service goes on and no longer lists the USB card",
          m is not None and "USB Audio" not in m, m)
    # Back for later groups; binding the first interface claims the others.
    for i in ifaces:
        try:
            with open(os.path.join(drv, "bind"), "w") as f:
                f.write(i)
        except OSError:
            pass


def main():
    t = Telsnd()
    try:
        for test in (test_lists, test_play_wav, test_play_mp3, test_record,
                     test_pause_resume_stop_replace, test_volume, test_usb_card_unplug):
            t0 = time.monotonic()
            try:
                test(t)
            except Exception as e:  # a broken step fails, the others still run
                check(test.__name__, False, repr(e))
            print("figure: %s %.1f s" % (test.__name__, time.monotonic() - t0), flush=True)
        check("telsnd still runs", t.proc.poll() is None)
    finally:
        t.close()
    sys.exit(1 if failed else 0)


if __name__ == "__main__":
    main()
