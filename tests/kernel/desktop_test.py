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
  desktop_test.py record PORT DEVICE FILE [SECONDS]   through telsnd on
                                         PORT: records until the service ends
                                         (or for SECONDS); prints the
                                         reports; exit 0 when the recording
                                         started and its end report came
  desktop_test.py node CARD CLASS       the name and serial of the sound
                                         server's node of that class
                                         ("Audio/Sink") on ALSA card CARD,
                                         from pw-dump's output on stdin
  desktop_test.py denied VID:PID SECONDS  the library's lines about a
                                         telephone this user may not open:
                                         exit 0 when it said so about that
                                         one, once, and never attached it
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


def record(port, device, path, seconds=None):
    with TelsndClient(int(port), timeout=10) as c:
        asked = time.monotonic()
        c.record(path, device)
        if seconds is None:
            return _to_end(c, 30)
        started = False
        for r in c.reports(timeout=10):
            print(json.dumps(r), flush=True)
            started = r.get("time") == 0 and not r.get("error")
            break
        if not started:
            return 2
        # The capture begins right after the start report: what a caller
        # says before it is lost.
        print("figure: %s: recordwave to the first captured sample: %.0f ms"
              % (device, (time.monotonic() - asked) * 1000), flush=True)
        time.sleep(float(seconds))
        c.stop_record()
        return _to_end(c, 10)


def node(card, media_class):
    # pw-dump may follow its dump with the changes made meanwhile: the first
    # document is the state.
    objects, _ = json.JSONDecoder().raw_decode(sys.stdin.read().lstrip())
    for o in objects:
        p = (o.get("info") or {}).get("props") or {}
        if str(p.get("alsa.card")) == card and p.get("media.class") == media_class:
            print(p["node.name"], p.get("object.serial", ""))
            return 0
    return 1


def denied(ids, seconds):
    lines, attached = [], []

    def log(level, line):
        print("log %d %s" % (level, line.rstrip()), flush=True)
        if level <= 3:
            lines.append(line)

    def said():
        return [x for x in lines if ids.upper() in x and "no access to the node" in x]

    Telhid.set_log_handler(log)
    # Once said, a few seconds more: it must not be said again.
    end = time.monotonic() + float(seconds)
    with Telhid(log_level=6) as t:  # the scan's own lines too, for the log file
        while time.monotonic() < end:
            if said():
                end = min(end, time.monotonic() + 3)
            for e in t.events(timeout=0.2):
                print("event " + json.dumps(e, ensure_ascii=False), flush=True)
                attached.extend(d for d in t.devices() if "%s:%s" % (d["vid"], d["pid"]) == ids)
    return 0 if len(said()) == 1 and not attached else 1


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
    run = {"devices": devices, "play": play, "record": record, "node": node, "denied": denied,
           "second": second}[cmd]
    sys.exit(run(*sys.argv[2:]))
