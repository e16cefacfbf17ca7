"""The telsnd client against a telsnd on the virtual sound card."""

import os
import socket
import struct

import pytest
import wave

import telhid


def make_wav(path, frames):
    with wave.open(path, "wb") as w:
        w.setnchannels(2)
        w.setsampwidth(2)
        w.setframerate(8000)
        w.writeframes(b"".join(struct.pack("<hh", i % 3000, -(i % 3000)) for i in range(frames)))


def until_end(reports):
    times = []
    for r in reports:
        times.append(r.get("time"))
        if r.get("time") == -1:
            break
    return times


def test_play_record_status_and_reports(telsnd):
    make_wav(telsnd.path("greeting {1}.wav"), 8000)  # a "}" in the name
    with open(telsnd.path("input.raw"), "wb") as f:
        f.write(os.urandom(32000))
    with telhid.TelsndClient(telsnd.port) as c:
        st = c.status()
        assert st["play"]["state"] == "idle" and st["record"]["state"] == "idle"
        assert st["connections"] == 1
        assert c.playback_devices() == []  # the virtual card is no hardware card

        c.play(telsnd.path("greeting {1}.wav"), "vphone")
        times = until_end(c.reports(timeout=8))
        assert times[0] == 0 and times[-1] == -1 and times.count(0) == 1, times

        c.record(telsnd.path("call.wav"), "vphone")
        reports = c.reports(timeout=8)
        assert next(reports) == {"type": 0, "msg": "escaptime", "time": 0}
        assert next(reports)["time"] == 1
        st = c.status()
        assert st["record"]["state"] == "recording"
        assert st["record"]["file"] == telsnd.path("call.wav")
        c.stop_record()
        assert until_end(reports)[-1] == -1
    with wave.open(telsnd.path("call.wav")) as w:
        assert (w.getframerate(), w.getnchannels(), w.getsampwidth()) == (8000, 2, 2)
        assert w.getnframes() >= 4000  # at least half of the second recorded


def test_failure_reason_in_status(telsnd):
    with telhid.TelsndClient(telsnd.port) as c:
        c.play(telsnd.path("missing.wav"), "vphone")
        assert next(c.reports(timeout=5)) == {"type": 1, "error": "vexcard"}
        assert "No such file or directory" in c.status()["error"]


def test_bytes_that_are_no_utf8_do_not_silence_the_client(telsnd):
    name = os.fsencode(telsnd.path("caf")) + b"\xe9\xff.wav"  # Latin-1, as another client sent it
    with telhid.TelsndClient(telsnd.port) as c:
        with socket.create_connection(("127.0.0.1", telsnd.port)) as other:
            other.sendall(b'{"cmd":"playwave","filename":"' + name + b'","device":"vphone"}')
            other.settimeout(5)
            assert b'"error":"vexcard"' in other.recv(4096)
        st = c.status()
        assert st["play"]["file"] == name.decode("utf-8", errors="replace")
        assert "No such file or directory" in st["play"]["error"]
        assert c.status()["connections"] == 1  # and it goes on


OTHER_UID = 65534  # stands in for another account


def socket_of_user(uid):
    """A TCP socket the kernel records as uid's: made by a child that
    switched to uid, and handed back."""
    parent, child = socket.socketpair(socket.AF_UNIX, socket.SOCK_DGRAM)
    pid = os.fork()
    if pid == 0:
        try:
            os.setgroups([])
            os.setresgid(uid, uid, uid)
            os.setresuid(uid, uid, uid)
            s = socket.socket()
            socket.send_fds(child, [b"s"], [s.fileno()])
        finally:
            os._exit(0)
    child.close()
    try:
        _, fds, _, _ = socket.recv_fds(parent, 1, 1)
    finally:
        parent.close()
        os.waitpid(pid, 0)
    return socket.socket(fileno=fds[0])


@pytest.mark.skipif(os.geteuid() != 0, reason="needs root to listen as another user")
def test_listener_of_another_user_gets_no_command():
    # Another user took the port before telsnd started.
    with socket_of_user(OTHER_UID) as listener:
        listener.bind(("127.0.0.1", 0))
        listener.listen(4)
        port = listener.getsockname()[1]
        with pytest.raises(telhid.TelsndError, match="uid %d" % OTHER_UID):
            telhid.TelsndClient(port)
        taken, _ = listener.accept()
        with taken:
            taken.settimeout(5)
            assert taken.recv(4096) == b""  # closed, nothing sent
    with pytest.raises(telhid.TelsndError, match="refused"):
        telhid.TelsndClient(port)
