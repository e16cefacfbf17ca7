"""Client of the telsnd audio service (docs/telsnd.md)."""

import codecs
import json
import os
import queue
import socket
import struct
import threading


class TelsndError(Exception):
    """No connection to telsnd (refused, or the port is another user's),
    no reply, or the connection is gone."""


_TCP_LISTEN = "0A"


def _proc_address(text, family):
    # /proc/net/tcp writes each 32-bit word of the address in host order.
    words = [int(text[i : i + 8], 16) for i in range(0, len(text), 8)]
    return socket.inet_ntop(family, struct.pack("=%dI" % len(words), *words))


def _listener_owners(address, port):
    """(uid, inode) of every listening socket that may take a connection to
    address:port (the address itself or a wildcard, IPv4 also through IPv6)."""
    ipv4 = None
    try:
        ipv4 = socket.inet_pton(socket.AF_INET, address)
    except OSError:
        pass
    if ipv4 is None and address.startswith("::ffff:") and "." in address:
        ipv4 = socket.inet_pton(socket.AF_INET, address[7:])
        address = address[7:]
    wanted = {address}
    if ipv4 is not None:
        wanted |= {"0.0.0.0", "::", "::ffff:" + address}
    else:
        wanted.add("::")
    owners = []
    for table, family in (("/proc/net/tcp", socket.AF_INET), ("/proc/net/tcp6", socket.AF_INET6)):
        try:
            with open(table) as f:
                lines = f.readlines()[1:]
        except OSError:
            continue
        for line in lines:
            fields = line.split()
            if len(fields) < 10 or fields[3] != _TCP_LISTEN:
                continue
            addr, _, port_hex = fields[1].partition(":")
            if int(port_hex, 16) != port:
                continue
            if _proc_address(addr, family) in wanted:
                owners.append((int(fields[7]), int(fields[9])))
    return owners


def _is_loopback(address):
    if address.startswith("::ffff:"):
        address = address[7:]
    return address == "::1" or address.startswith("127.")


def _check_listener(sock):
    """Raises TelsndError unless every listener that may have accepted sock
    belongs to this user or to root: commands carry file names, and another
    user who took the port first must not get them."""
    address, port = sock.getpeername()[:2]
    if not _is_loopback(address):
        return  # another host's service: its users are not ours to tell
    me = os.geteuid()
    owners = _listener_owners(address, port)
    if not owners:
        raise TelsndError("telsnd port %d: owner of its listener unknown" % port)
    for uid, inode in owners:
        # uid 0 of a socket no process holds proves nothing.
        if uid != me and not (uid == 0 and inode != 0):
            raise TelsndError("telsnd port %d is listened on by uid %d, not by uid %d" % (port, uid, me))


def _command_text(fields):
    # One flat object. Older telsnd releases cut commands at every "}", also
    # inside a string: such a "}" is sent as its JSON escape, which any
    # release reads.
    text = json.dumps(fields, ensure_ascii=False)
    return text[:-1].replace("}", "\\u007d") + "}"


class TelsndClient:
    """One connection to a running telsnd (`telsnd PORT`).

    Progress and error reports of a playback or recording go to the
    connection that started it; read them with reports(). Replies (device
    lists, status) come back to the connection that asked.
    """

    def __init__(self, port, host="127.0.0.1", timeout=5.0):
        try:
            self._sock = socket.create_connection((host, int(port)), timeout=timeout)
        except OSError as e:
            raise TelsndError("telsnd port %s: %s" % (port, e.strerror or e)) from e
        try:
            _check_listener(self._sock)
        except BaseException:
            self._sock.close()
            raise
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
