#!/usr/bin/env python3
"""The application's side of the desktop checks, run as the logged-in user
(never root) by desktop_guest.sh, with the installed library and the
project's Python package.

  desktop_test.py devices SECONDS FILE   the telephones' device info into
                                         FILE, once every one found is online
                                         with a sound card
  desktop_test.py play PORT DEVICE WAV   through telsnd on PORT: prints the
                                         reports; exit 0 when the playback
                                         ran to its end, 1 on telsnd's error
                                         report (then the reason telsnd's
                                         status gives), 2 otherwise
  desktop_test.py record PORT DEVICE FILE   through telsnd on PORT: records
                                         until the service ends; prints the
                                         reports; exit 0 when the recording
                                         started and its end report came
  desktop_test.py second SECONDS         a second application while another
                                         one holds the telephones: prints the
                                         library's lines about them and its
                                         events; exit 0 once a telephone
                                         attached, 1 if none did in time
"""
import json
import sys
import time

from telhid import Telhid, TelsndClient


def devices(seconds, path):
    end = time.monotonic() + float(seconds)
    with Telhid() as t:
        while True:
            found = t.devices()
            ready = found and all(d.get("sound") and d["state"] == "online" for d in found)
            if ready or time.monotonic() > end:
                with open(path, "w") as f:
                    json.dump(found, f)
                return 0 if found else 1
            time.sleep(0.1)


def _to_end(c, timeout, on_error=lambda: None):
    """Prints the reports of what c just started: 0 when it started and its
    end report came, 1 on telsnd's error report, 2 otherwise."""
    started = False
    for r in c.reports(timeout=timeout):
        print(json.dumps(r), flush=True)
        if r.get("error"):
            on_error()
            return 1
        if r.get("time") == 0:
            started = True
        if r.get("time") == -1:
            return 0 if started else 2
    return 2


def play(port, device, wav):
    with TelsndClient(int(port), timeout=10) as c:
        c.play(wav, device)

        def why():  # as an application asks for it
            print("status: play error: " + c.status()["play"]["error"], flush=True)

        return _to_end(c, 15, why)


def record(port, device, path):
    with TelsndClient(int(port), timeout=10) as c:
        c.record(path, device)
        return _to_end(c, 30)


def second(seconds):
    end = time.monotonic() + float(seconds)

    def log(level, line):
        if level <= 3:
            print("log %d %s" % (level, line.rstrip()), flush=True)

    Telhid.set_log_handler(log)
    with Telhid() as t:
        while time.monotonic() < end:
            for e in t.events(timeout=0.2):
                print("event " + json.dumps(e, ensure_ascii=False), flush=True)
                if e["event"] == "phone_attached":
                    return 0
    return 1


if __name__ == "__main__":
    cmd = sys.argv[1]
    run = {"devices": devices, "play": play, "record": record, "second": second}[cmd]
    sys.exit(run(*sys.argv[2:]))
