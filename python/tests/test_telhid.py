"""The ctypes binding against virtual telephones."""

import os

import pytest

import telhid


def wait_for(events, name, timeout=10):
    for event in events(timeout=timeout):
        if event["event"] == name:
            return event
    pytest.fail("no %s event" % name)


def test_events_commands_and_devices_with_identifiers(library, phones):
    with telhid.Telhid(language=telhid.LANG_ID, library=library) as t:
        phones.run("plug", "sss1629", "serial=PY-1")
        attached = wait_for(t.events, "phone_attached")
        dev = attached["dev"]
        assert attached == {"dev": dev, "event": "phone_attached", "value": "0"}

        phones.run("handset", "up")
        assert wait_for(t.events, "handset_up")["dev"] == dev
        phones.run("key", "5")
        assert wait_for(t.events, "key")["value"] == "key_5"

        # A hook change answered with a state query, as the examples do.
        assert t.send("state_query", dev=dev) > 0
        assert wait_for(t.events, "state_query")["value"] == "idle"

        info = t.device_info(dev)
        assert info["serial"] == "PY-1"
        assert info["chip"] == "sss1629"
        assert info["product"] == "SSS1629 USB Phone"
        assert info["sound"] is None
        assert [d["dev"] for d in t.devices()] == [dev]

        with pytest.raises(telhid.TelhidError) as e:
            t.send("state_query", dev=dev + 100)
        assert e.value.code == -8
        with pytest.raises(telhid.TelhidError) as e:
            t.send("no_such_command")
        assert e.value.code == -5
        with pytest.raises(telhid.TelhidError):
            t.device_info(dev + 100)
        assert "state_query" in t.names("command")
        assert "handset_up" in t.names("event")

        phones.run("unplug")
        assert wait_for(t.events, "phone_removed")["dev"] == dev
    with pytest.raises(telhid.TelhidError) as e:
        t.send("state_query")
    assert e.value.code == -1, "after stop"


def test_callback_receives_dicts(library, phones):
    got = []
    with telhid.Telhid(callback=got.append, language=telhid.LANG_EN, library=library):
        phones.run("plug", "tl8258")
        for _ in range(200):
            if any(e["event"] == "Phone attached" for e in got):
                break
            import time

            time.sleep(0.05)
    assert any(e["event"] == "Phone attached" for e in got), got


def test_log_handler_gets_the_lines_and_standard_output_stays_quiet(library, phones, capfd):
    lines = []
    telhid.Telhid.set_log_handler(lambda level, line: lines.append((level, line)))
    try:
        with telhid.Telhid(library=library) as t:
            phones.run("plug", "sss1629")
            wait_for(t.events, "phone_attached")
            t.send("read_version")
    finally:
        telhid.Telhid.set_log_handler(None)
    out, _ = capfd.readouterr()
    assert out == ""
    text = "".join(line for _, line in lines)
    assert "cmd:[read_version]" in text
    assert all(1 <= level <= 6 for level, _ in lines)


def test_version_and_error_texts(library):
    assert telhid.library_version(library) == "1.1.0.6x"
    t = telhid.Telhid(language=telhid.LANG_ID, library=library)
    t.set_language(telhid.LANG_ID)
    assert telhid.error_text(-8) == "device"
    assert telhid.error_text(7) is None
    with pytest.raises(ValueError):
        t.set_language(5)
    t.set_language(telhid.LANG_ZH)
