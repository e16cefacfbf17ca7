#!/usr/bin/env python3
"""telrec on a whole telephone inside the test machine: a call made with the
gadget's handset, whose microphone sends 1 kHz on the left and 500 Hz on the
right for 2 s, is logged and recorded from the telephone's own card, and the
recording holds the tone. Also the off hook to recording time on the real
card, and a clean stop (SIGTERM) with no call left open.

Usage: telrec_whole_test.py BUILD_DIR WORK_DIR PHONES_SOCKET. Prints
PASS/FAIL and "figure:" lines; exits 1 when a check failed.
"""
import json
import os
import signal
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import sound_test as st  # noqa: E402  (BUILD_DIR and WORK_DIR are its arguments too)
from signals import is_tone, tone, tone_span, wav_is_whole, write_raw  # noqa: E402
from whole_test import Phones  # noqa: E402

BUILD, WORK = sys.argv[1], sys.argv[2]
TELREC = os.path.join(BUILD, "telrec", "telrec")
ENV = dict(os.environ, HOME=os.path.join(WORK, "home"), XDG_DATA_HOME=os.path.join(WORK, "data"))
ENV.pop("XDG_RUNTIME_DIR", None)  # no sound server in this machine
DATA = os.path.join(WORK, "data", "telrec")


def status():
    try:
        with open(os.path.join(DATA, "status.json")) as f:
            return json.load(f)
    except (OSError, ValueError):
        return {}


def wait(what, seconds, step=0.02):
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        v = what()
        if v:
            return v
        time.sleep(step)
    return what()


def calls():
    out = subprocess.run([TELREC, "list", "--json"], env=ENV, capture_output=True, text=True)
    try:
        return json.loads(out.stdout)
    except ValueError:
        return []


def main():
    os.makedirs(ENV["HOME"], exist_ok=True)
    phones = Phones()
    phones.run("reset")
    log = open(os.path.join(WORK, "telrec.log"), "w")
    service = subprocess.Popen([TELREC, "run", "--allow-root", "--telsnd",
                                os.path.join(BUILD, "telsnd", "telsnd"), "--format", "wav"],
                               env=ENV, stdout=log, stderr=subprocess.STDOUT)
    try:
        phone_id = int(phones.run("plug sss1629 sound=yes").split()[2])
        phone = wait(lambda: next((t for t in status().get("telephones", [])
                                   if t.get("card") and t.get("telsnd_pid", 0) > 0), None), 30)
        st.check("telrec takes the whole telephone and records from its own card",
                 phone is not None and phone["card"].startswith("plughw:CARD="), status())
        if not phone:
            return
        # snd-usb-audio may still set the card up when it appears.
        time.sleep(2)
        phones.run("phone %d" % phone_id)
        said = os.path.join(WORK, "microphone.raw")
        write_raw(said, tone(2, 1000, 500))
        t0 = time.monotonic()
        phones.run("handset up")

        def recording():
            for t in status().get("telephones", []):
                if isinstance(t.get("call"), dict) and t["call"].get("recording"):
                    return True
            return False

        st.check("the call is recording", wait(recording, 10, 0.005), status())
        print("figure: telrec on a whole telephone: off hook to recording %.0f ms "
              "(status file written)" % ((time.monotonic() - t0) * 1000), flush=True)
        phones.run("microphone " + said)
        time.sleep(3.5)
        phones.run("microphone off")
        phones.run("handset down")
        rows = wait(lambda: [c for c in calls() if c["status"] != "in progress"], 20, 0.2)
        st.check("one call logged, recorded", len(rows) == 1 and rows[0]["status"] == "recorded",
                 rows)
        if not rows:
            return
        row = rows[0]
        st.check("an outgoing call of this telephone", row["direction"] == "out" and
                 row["serial"] == phone["serial"], row)
        path = row["recording"]
        st.check("the recording is a whole WAV file", wav_is_whole(path), path)
        got = st.read_samples(path)
        left, right = tone_span(got, 0, 8000), tone_span(got, 1, 8000)
        print("figure: telrec on a whole telephone: recorded left %.2f s %.0f Hz, right %.2f s "
              "%.0f Hz, call %.1f s" % (left[0], left[1], right[0], right[1], row["length"]),
              flush=True)
        for name, span, want in (("left", left, 1000), ("right", right, 500)):
            st.check("%s channel: the microphone's tone, %d Hz, for 2 s" % (name, want),
                     is_tone(span, want, 2), span)
    finally:
        service.send_signal(signal.SIGTERM)
        try:
            rc = service.wait(15)
        except subprocess.TimeoutExpired:
            service.kill()
            rc = service.wait()
        st.check("telrec stops on SIGTERM", rc == 0, rc)
        st.check("no call left open", not [c for c in calls() if c["status"] == "in progress"])
        phones.run("reset")
        log.close()
    sys.exit(1 if st.failed else 0)


if __name__ == "__main__":
    try:
        main()
    finally:
        sys.exit(1 if st.failed else 0)
