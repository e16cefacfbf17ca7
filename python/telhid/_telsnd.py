"""Client of the telsnd audio service (docs/telsnd.md)."""

import codecs
import json
import queue
import socket
import threading


class TelsndError(Exception):
    """No reply from telsnd, or the connection is gone."""


def _command_text(fields):
    # One flat object. telsnd cuts commands at "}": one inside a string is
    # sent as its JSON escape.
    text = json.dumps(fields, ensure_ascii=False)
    return text[:-1].replace("}", "\\u007d") + "}"


class TelsndClient:
    """One connection to a running telsnd (`telsnd PORT`).

    Progress and error reports of a playback or recording go to the
    connection that started it; read them with reports(). Replies (device
    lists, status) come back to the connection that asked.
    """

    def __init__(self, port, host="127.0.0.1", timeout=5.0):
        self._sock = socket.create_connection((host, int(port)), timeout=timeout)
        self._sock.settimeout(None)
        self._timeout = timeout
        self._replies = queue.Queue()
        self._reports = queue.Queue()
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()

    def close(self):
        try:
            self._sock.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        self._sock.close()
        self._reader.join(timeout=2)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    # The service writes its messages back to back, without separators.
    def _read(self):
        decoder = json.JSONDecoder()
        # Incremental: a character split between reads is joined up. Bytes
        # that are no UTF-8 (a file name another client sent) become U+FFFD
        # instead of stopping every later message.
        text = codecs.getincrementaldecoder("utf-8")(errors="replace")
        pending = ""
        while True:
            try:
                chunk = self._sock.recv(4096)
            except OSError:
                chunk = b""
            if not chunk:
                self._replies.put(None)
                self._reports.put(None)
                return
            pending += text.decode(chunk)
            while True:
                pending = pending.lstrip()
                if not pending:
                    break
                try:
                    message, end = decoder.raw_decode(pending)
                except ValueError:
                    break
                pending = pending[end:]
                if isinstance(message, dict) and "type" in message:
                    self._reports.put(message)
                else:
                    self._replies.put(message)

    def _send(self, **fields):
        self._sock.sendall(_command_text(fields).encode("utf-8"))

    def _ask(self, **fields):
        self._send(**fields)
        try:
            reply = self._replies.get(timeout=self._timeout)
        except queue.Empty:
            raise TelsndError("no reply to %s" % fields.get("cmd")) from None
        if reply is None:
            raise TelsndError("connection closed")
        return reply

    # --- commands -----------------------------------------------------------

    def play(self, filename, device, repeat=False):
        """Plays a WAV or MP3 file on an ALSA device (replaces a playback)."""
        self._send(cmd="playwave", filename=filename, device=device, playback="repeat" if repeat else "once")

    def pause(self):
        self._send(cmd="pausewave")

    def resume(self):
        self._send(cmd="resumewave")

    def stop_play(self):
        self._send(cmd="exitplay")

    def record(self, filename, device):
        """Records 8000 Hz 16-bit stereo into a WAV or MP3 (".mp3") file."""
        self._send(cmd="recordwave", filename=filename, device=device)

    def stop_record(self):
        self._send(cmd="exitrecord")

    def set_volume(self, device, value, spk=1):
        self._send(cmd="setvolume", device=device, value=int(value), spk=int(spk))

    def playback_devices(self):
        return self._ask(cmd="get_snd_play")["playlist"]

    def capture_devices(self):
        return self._ask(cmd="get_snd_record")["recordlist"]

    def status(self):
        """States, file and device names, seconds, connections, last error."""
        return self._ask(cmd="status")

    def reports(self, timeout=None):
        """Progress and error reports as dicts, e.g. {"type": 0, "msg":
        "escaptime", "time": 3}; ends after `timeout` seconds without one,
        or when the connection closes."""
        while True:
            try:
                report = self._reports.get(timeout=timeout)
            except queue.Empty:
                return
            if report is None:
                return
            yield report
