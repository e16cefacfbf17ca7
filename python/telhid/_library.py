"""ctypes binding of libtelhid.so.1 (see telhid.h for every function)."""

import atexit
import ctypes
import json
import os
import queue
import sys
import tempfile
import threading

LANG_ZH = 0  # Chinese names
LANG_EN = 1  # English names (most are the Chinese text as well)
LANG_ID = 2  # stable ASCII identifiers: "handset_up", "key", "phone_attached"

_EVENT_CB = ctypes.CFUNCTYPE(ctypes.c_int, ctypes.c_void_p, ctypes.POINTER(ctypes.c_char), ctypes.c_int)
_LOG_CB = ctypes.CFUNCTYPE(None, ctypes.c_void_p, ctypes.c_int, ctypes.c_char_p)

_lock = threading.Lock()
_lib = None
_lib_path = None


def _load(path=None):
    """The one libtelhid of this process (the library itself is a singleton)."""
    global _lib, _lib_path
    with _lock:
        if _lib is not None:
            if path is not None and path != _lib_path:
                raise RuntimeError("libtelhid is already loaded from %s" % _lib_path)
            return _lib
        lib = _open_library(path or "libtelhid.so.1")
        lib.hid_server_start.argtypes = [_EVENT_CB, ctypes.c_void_p]
        lib.hid_server_start.restype = ctypes.c_int
        lib.hid_server_stop.argtypes = []
        lib.hid_server_stop.restype = None
        lib.hid_send_cmd.argtypes = [ctypes.c_char_p, ctypes.c_char_p, ctypes.c_int]
        lib.hid_send_cmd.restype = ctypes.c_int
        lib.hid_remount_dev.argtypes = []
        lib.hid_remount_dev.restype = ctypes.c_int
        lib.load_string_list.argtypes = [ctypes.c_char_p, ctypes.c_char_p, ctypes.c_int, ctypes.c_void_p]
        lib.load_string_list.restype = ctypes.c_int
        lib.hid_server_version.argtypes = []
        lib.hid_server_version.restype = ctypes.c_char_p
        lib.get_error_string.argtypes = [ctypes.c_int]
        lib.get_error_string.restype = ctypes.c_char_p
        lib.set_language.argtypes = [ctypes.c_int]
        lib.set_language.restype = ctypes.c_int
        lib.telhid_set_log_level.argtypes = [ctypes.c_int]
        lib.telhid_set_log_level.restype = ctypes.c_int
        lib.telhid_set_log_handler.argtypes = [_LOG_CB, ctypes.c_void_p]
        lib.telhid_set_log_handler.restype = None
        lib.telhid_get_device_info.argtypes = [ctypes.c_int, ctypes.c_char_p, ctypes.c_int]
        lib.telhid_get_device_info.restype = ctypes.c_int
        lib.telhid_list_devices.argtypes = [ctypes.c_char_p, ctypes.c_int]
        lib.telhid_list_devices.restype = ctypes.c_int
        _lib, _lib_path = lib, path
        # Before the interpreter goes away: no library thread may call into
        # Python afterwards (the library's own exit code stops it again, and
        # logs while doing so).
        atexit.register(_shutdown)
        return lib


_early = ""  # what the library wrote while it was loaded, not yet passed on


def _open_library(path):
    # The library logs a few lines while it is loaded, before a handler can
    # be set: they are held and go to the handler if one is set before the
    # start, else to standard output as they would have.
    global _early
    sys.stdout.flush()
    saved = os.dup(1)
    try:
        with tempfile.TemporaryFile() as held:
            os.dup2(held.fileno(), 1)
            try:
                lib = ctypes.CDLL(path)
            finally:
                os.dup2(saved, 1)
            held.seek(0)
            _early = held.read().decode("utf-8", "replace")
    finally:
        os.close(saved)
    return lib


def _pass_early(handler=None, level=None):
    global _early
    text, _early = _early, ""
    if not text or (level is not None and level < 6):
        return
    if handler is None:
        sys.stdout.write(text)
        sys.stdout.flush()
        return
    for line in text.splitlines(keepends=True):
        handler(6, line)


_early_level = None  # a threshold set before the held lines were passed on
_active = None  # the running Telhid, if any
_log_keep = None  # the ctypes log function in use (kept alive)


def _shutdown():
    global _log_keep
    if _active is not None:
        _active.stop()
    if _log_keep is not None:
        # The application took the log off standard output; what the library
        # writes while the process ends must not land there either.
        _lib.telhid_set_log_level(-1)
        _lib.telhid_set_log_handler(_LOG_CB(), None)
        _log_keep = None


class TelhidError(Exception):
    """A negative result of the library: `code` and its text."""

    def __init__(self, code, what=""):
        self.code = code
        text = error_text(code) or "unknown result"
        super().__init__("%s%s (%d)" % (what + ": " if what else "", text, code))


def library_version(library=None):
    """The text hid_server_version() reports, e.g. "1.1.0.6x"."""
    return _load(library).hid_server_version().decode()


def error_text(code, library=None):
    """The text of a result code in the current language, or None."""
    t = _load(library).get_error_string(int(code))
    return t.decode("utf-8") if t is not None else None


def _json_call(fn, *args):
    size = 4096
    while True:
        buf = ctypes.create_string_buffer(size)
        n = fn(*args, buf, size)
        if n < 0:
            raise TelhidError(n)
        if n < size:
            return json.loads(buf.value.decode("utf-8"))
        size = n + 1


class Telhid:
    """The library, started: events as dicts, commands, which telephone is which.

    Either give `callback` (called with each event dict, on a library
    thread: return promptly, and do not call send() or stop() from it), or
    iterate events(). Usable as a context manager (start and stop).
    """

    def __init__(self, callback=None, language=LANG_ID, log_level=None, log_handler=None, library=None):
        self._lib = _load(library)
        self._callback = callback
        self._events = queue.Queue()
        self._cb = _EVENT_CB(self._on_event)
        self._running = False
        self.language = language
        if log_level is not None:
            self.set_log_level(log_level)
        if log_handler is not None:
            self.set_log_handler(log_handler)

    # --- library-wide settings -------------------------------------------

    def set_language(self, language):
        """0 Chinese, 1 English, 2 ASCII identifiers; returns the previous one."""
        if language not in (LANG_ZH, LANG_EN, LANG_ID):
            raise ValueError("language %r is not 0, 1 or 2" % (language,))
        return self._lib.set_language(int(language))

    @staticmethod
    def set_log_level(level):
        """Threshold of the library's log (0 silences it); returns the previous one."""
        global _early_level
        _early_level = int(level)
        return _load().telhid_set_log_level(int(level))

    @staticmethod
    def set_log_handler(handler):
        """handler(level, line) instead of standard output; None restores it.

        It runs on the library's threads and must not call into the library.
        """
        global _log_keep
        _load()
        if handler is None:
            _lib.telhid_set_log_handler(_LOG_CB(), None)
            _log_keep = None
            return

        def relay(_user, level, line):
            try:
                handler(level, line.decode("utf-8", "replace"))
            except Exception:  # an exception cannot cross into C
                pass

        keep = _LOG_CB(relay)
        _lib.telhid_set_log_handler(keep, None)
        _log_keep = keep
        _pass_early(handler, _early_level)

    def names(self, kind="command"):
        """All command ("command") or event ("event") names in the current language."""
        n = self._lib.load_string_list(kind.encode(), None, 0, None)
        buf = ctypes.create_string_buffer(n + 1)
        self._lib.load_string_list(kind.encode(), buf, n + 1, None)
        return json.loads(buf.value.decode("utf-8"))[kind]

    # --- life cycle --------------------------------------------------------

    def start(self):
        global _active
        if self.language is not None:
            self.set_language(self.language)
        _pass_early(None, _early_level)
        self._events = queue.Queue()
        rc = self._lib.hid_server_start(self._cb, None)
        if rc != 0:
            raise TelhidError(rc, "start")
        self._running = True
        _active = self
        return self

    def stop(self):
        global _active
        if self._running:
            self._lib.hid_server_stop()
            self._running = False
            self._events.put(None)
        if _active is self:
            _active = None

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()

    # --- events --------------------------------------------------------------

    def _on_event(self, _user, text, length):
        try:
            event = json.loads(ctypes.string_at(text, length).decode("utf-8"))
            if self._callback is not None:
                self._callback(event)
            else:
                self._events.put(event)
        except Exception:  # an exception cannot cross into C
            pass
        return 0

    def events(self, timeout=None):
        """Decoded events in order; ends after `timeout` seconds without one,
        or when the library is stopped."""
        while True:
            try:
                event = self._events.get(timeout=timeout)
            except queue.Empty:
                return
            if event is None:
                return
            yield event

    # --- commands and devices ---------------------------------------------

    def send(self, name, param=None, dev=-1):
        """Sends a command (any language's name or its identifier) to
        telephone `dev` (-1: all). Returns the bytes written; raises
        TelhidError for a failure (unknown name or device, bad parameter)."""
        rc = self._lib.hid_send_cmd(
            name.encode("utf-8"), None if param is None else str(param).encode("utf-8"), int(dev)
        )
        if rc < 0:
            raise TelhidError(rc, name)
        return rc

    def devices(self):
        """Every telephone found: dicts with dev, chip, vid, pid, serial,
        product, hidraw, devpath, state and sound (the ALSA card or None)."""
        return _json_call(self._lib.telhid_list_devices)["devices"]

    def device_info(self, dev):
        """The dict of one telephone; TelhidError for an unknown number."""
        return _json_call(self._lib.telhid_get_device_info, int(dev))

    def announce_again(self):
        """Every attached telephone announces itself again (phone_attached)."""
        return self._lib.hid_remount_dev()
