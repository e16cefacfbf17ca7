#!/usr/bin/env python3
"""record_call.py: records each call of each telephone with telsnd.

When a telephone's handset goes up, records its sound card into
call-<dev>-<time>.wav in FOLDER; when the handset goes down, stops. The card
comes from the library (which telephone has which sound card); --device
gives one for telephones without (or for a virtual card).

    telsnd 5000 &
    python3 record_call.py 5000 FOLDER [--device ALSA_DEVICE] [--seconds N]

One telsnd records one call at a time: for several telephones at once start
one telsnd per telephone (see docs/telsnd.md).
"""

import argparse
import os
import sys
import time

import telhid


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("port", type=int)
    ap.add_argument("folder")
    ap.add_argument("--device", help="ALSA device to record when the telephone has no card")
    ap.add_argument("--seconds", type=float, default=0, help="stop after this long (0: Ctrl-C)")
    args = ap.parse_args()
    end = time.monotonic() + args.seconds if args.seconds > 0 else None

    telhid.Telhid.set_log_handler(lambda level, line: sys.stderr.write(line) if level <= 3 else None)
    audio = telhid.TelsndClient(args.port)
    recording = None  # the telephone being recorded
    with telhid.Telhid(language=telhid.LANG_ID) as phones:
        try:
            while end is None or time.monotonic() < end:
                for event in phones.events(timeout=0.2):
                    dev, name = event.get("dev"), event["event"]
                    if name == "handset_up" and recording is None:
                        sound = phones.device_info(dev)["sound"]
                        device = sound["device"] if sound else args.device
                        if not device:
                            print("phone %d has no sound card: not recorded" % dev, flush=True)
                            continue
                        path = os.path.join(args.folder, "call-%d-%s.wav" % (dev, time.strftime("%Y%m%d-%H%M%S")))
                        audio.record(path, device)
                        recording = dev
                        print("recording phone %d from %s into %s" % (dev, device, path), flush=True)
                    elif name in ("handset_down", "phone_removed") and dev == recording:
                        audio.stop_record()
                        recording = None
                        print("stopped recording phone %d: %s" % (dev, audio.status()["record"]["state"]), flush=True)
                    if end is not None and time.monotonic() >= end:
                        break
        except KeyboardInterrupt:
            pass
        if recording is not None:
            audio.stop_record()
    for report in audio.reports(timeout=0.5):
        if "error" in report:
            print("telsnd could not record:", audio.status()["error"], flush=True)
    audio.close()
    print("done")


if __name__ == "__main__":
    main()
