"""Runs against the virtual telephone and the virtual sound card.

The test command (scripts/test-python.sh) starts pytest with libvtel.so
preloaded and a vtel control socket, and names the build's files:
TELHID_TEST_LIBRARY, TELHID_TEST_VTELCTL, VTEL_CONTROL, TELHID_TEST_TELSND,
TELHID_TEST_VSND.
"""

import os
import shutil
import socket
import subprocess
import tempfile
import time

import pytest


def _need(name):
    value = os.environ.get(name)
    if not value:
        pytest.skip("%s is not set (run through scripts/test-python.sh)" % name)
    return value


@pytest.fixture(scope="session")
def library():
    return _need("TELHID_TEST_LIBRARY")


class Phones:
    """The virtual telephones of this process, through vtelctl."""

    def __init__(self, vtelctl, socket_path):
        self.vtelctl = vtelctl
        self.socket_path = socket_path

    def run(self, *words):
        # vtelctl must not load the virtual telephones itself.
        env = {k: v for k, v in os.environ.items() if k not in ("LD_PRELOAD", "VTEL_CONTROL")}
        out = subprocess.run(
            [self.vtelctl, self.socket_path] + [str(w) for w in words],
            capture_output=True,
            text=True,
            timeout=20,
            env=env,
        )
        assert out.returncode == 0 and out.stdout.startswith("ok"), out.stdout + out.stderr
        return out.stdout.strip()


@pytest.fixture
def phones():
    p = Phones(_need("TELHID_TEST_VTELCTL"), _need("VTEL_CONTROL"))
    yield p
    p.run("reset")


def _free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Service:
    """A telsnd on a free port, with the virtual card "vphone"."""

    def __init__(self, telsnd, vsnd):
        self.dir = tempfile.mkdtemp(prefix="telsnd-py.")
        with open(os.path.join(self.dir, ".asoundrc"), "w") as f:
            f.write(
                'pcm_type.vsnd { lib "%s" }\n'
                'pcm.vphone { type vsnd playback_file "%s/played.raw" capture_file "%s/input.raw" }\n'
                % (vsnd, self.dir, self.dir)
            )
        env = dict(os.environ, HOME=self.dir)
        env.pop("LD_PRELOAD", None)
        for _ in range(20):
            self.port = _free_port()
            self.out = open(os.path.join(self.dir, "stdout.txt"), "w")
            self.err = open(os.path.join(self.dir, "stderr.txt"), "w")
            self.proc = subprocess.Popen(
                [telsnd, str(self.port)], cwd=self.dir, env=env, stdout=self.out, stderr=self.err
            )
            if self._ready():
                return
            self.stop()
        raise RuntimeError("telsnd did not start")

    def _ready(self):
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline:
            if self.proc.poll() is not None:
                return False
            try:
                socket.create_connection(("127.0.0.1", self.port), timeout=1).close()
                return True
            except OSError:
                time.sleep(0.05)
        return False

    def path(self, name):
        return os.path.join(self.dir, name)

    def stop(self):
        self.proc.terminate()
        self.proc.wait(timeout=10)
        self.out.close()
        self.err.close()


@pytest.fixture
def telsnd():
    s = Service(_need("TELHID_TEST_TELSND"), _need("TELHID_TEST_VSND"))
    yield s
    s.stop()
    shutil.rmtree(s.dir, ignore_errors=True)
