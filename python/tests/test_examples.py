"""The Python examples, run as a user would, against virtual telephones."""

import os
import pathlib
import subprocess
import sys
import wave

import pytest

EXAMPLES = pathlib.Path(__file__).resolve().parents[2] / "examples"


def run_example(library, tmp_path, script, args, phones_script):
    (tmp_path / "phones.vtel").write_text(phones_script)
    env = dict(os.environ)
    env.pop("VTEL_CONTROL", None)
    if "LD_PRELOAD" not in env:
        pytest.skip("needs the virtual telephone preloaded")
    env["VTEL_SCRIPT"] = str(tmp_path / "phones.vtel")
    env["LD_LIBRARY_PATH"] = os.path.dirname(library)
    out = subprocess.run(
        [sys.executable, str(EXAMPLES / script)] + args, env=env, capture_output=True, text=True, timeout=60
    )
    assert out.returncode == 0, out.stdout + out.stderr
    return out.stdout.splitlines()


def test_call_logger_answers_hook_changes(library, tmp_path):
    lines = run_example(
        library,
        tmp_path,
        "call_logger.py",
        ["4"],
        "plug sss1629 serial=PY-EX\nsleep 1500\nhandset up\nsleep 500\nhandset down\n",
    )
    assert 'event {"dev": 1, "event": "phone_attached", "value": "0"}' in lines
    assert any(l.startswith("phone 1 is ") and '"serial": "PY-EX"' in l for l in lines), lines
    assert 'event {"dev": 1, "event": "handset_up"}' in lines
    assert lines.count("sent state_query to 1: ok") == 2
    assert 'event {"dev": 1, "event": "state_query", "value": "idle"}' in lines
    assert lines[-1] == "done"
    assert all(l.split(" ")[0] in ("event", "phone", "sent", "done") for l in lines), lines


def test_record_call_records_between_hook_changes(library, tmp_path, telsnd):
    with open(telsnd.path("input.raw"), "wb") as f:
        f.write(b"\x01\x02" * 16000)
    lines = run_example(
        library,
        tmp_path,
        "record_call.py",
        [str(telsnd.port), str(tmp_path), "--device", "vphone", "--seconds", "5"],
        "plug ht82r83x\nsleep 1500\nhandset up\nsleep 1500\nhandset down\n",
    )
    assert any(l.startswith("recording phone 1 from vphone into ") for l in lines), lines
    assert any(l.startswith("stopped recording phone 1") for l in lines), lines
    recordings = list(tmp_path.glob("call-1-*.wav"))
    assert len(recordings) == 1
    with wave.open(str(recordings[0])) as w:
        assert w.getframerate() == 8000 and w.getnframes() >= 4000
