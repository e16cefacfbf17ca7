#!/usr/bin/env python3
"""call_logger.py: the Python twin of call_logger.c.

One line per thing a telephone does (stable English identifiers), which
telephone it was (serial number, sound card), and every hook change answered
with a state query. Standard output carries only these lines.

    python3 call_logger.py [SECONDS]      (0 or nothing: until Ctrl-C)
"""

import json
import sys
import time

import telhid

HOOK_CHANGES = {"handset_up", "handset_down", "handsfree_on", "handsfree_off"}


def main():
    seconds = float(sys.argv[1]) if len(sys.argv) > 1 else 0
    end = time.monotonic() + seconds if seconds > 0 else None
    # The library's own lines: errors only, to standard error.
    telhid.Telhid.set_log_handler(lambda level, line: sys.stderr.write(line) if level <= 3 else None)
    with telhid.Telhid(language=telhid.LANG_ID) as phones:
        try:
            while end is None or time.monotonic() < end:
                for event in phones.events(timeout=0.2):
                    print("event", json.dumps(event, ensure_ascii=False), flush=True)
                    dev = event.get("dev")
                    if event["event"] == "phone_attached":
                        print("phone %d is %s" % (dev, json.dumps(phones.device_info(dev))), flush=True)
                    elif event["event"] in HOOK_CHANGES:
                        phones.send("state_query", dev=dev)
                        print("sent state_query to %d: ok" % dev, flush=True)
                    if end is not None and time.monotonic() >= end:
                        break
        except KeyboardInterrupt:
            pass
    print("done")


if __name__ == "__main__":
    main()
