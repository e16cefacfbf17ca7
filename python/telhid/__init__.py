"""USB desk telephones through libtelhid, and the telsnd audio service.

Telhid wraps the C library with ctypes; TelsndClient talks to a running
telsnd over TCP. Only the standard library is used.
"""

from ._library import (
    LANG_EN,
    LANG_ID,
    LANG_ZH,
    Telhid,
    TelhidError,
    error_text,
    library_version,
)
from ._telsnd import TelsndClient, TelsndError

__all__ = [
    "LANG_EN",
    "LANG_ID",
    "LANG_ZH",
    "Telhid",
    "TelhidError",
    "TelsndClient",
    "TelsndError",
    "error_text",
    "library_version",
]
