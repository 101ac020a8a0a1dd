"""kvqusb: the KVQ USB A/D card from Python, with numpy.

    import kvqusb
    with kvqusb.open() as card:
        print(card.info)
        card.configure(rate=44100, frame=2)
        x = card.read(samples=88200)          # int16 array (44100, 2)
        with card.acquire() as run:
            for block in run:                 # int16 array (buffer / frame, frame)
                ...

Every call goes through the library's C interface (libkvqusb.so.1, or
KVQUSBLib.dll on Windows; KVQUSB_LIBRARY names another file), one thread at
a time: the package holds a lock around each call. Every failure is a
kvqusb.Error with the library's code and message.
"""

from ._errors import Code, Error, message
from ._library import LibraryNotFound
from ._card import (Acquisition, Card, Counters, Info, Parameters, RateWarning, Register, Version,
                    open)

__all__ = [
    "Acquisition", "Card", "Code", "Counters", "Error", "Info", "LibraryNotFound",
    "Parameters", "RateWarning", "Register", "Version", "message", "open",
]
__version__ = "0.1.0"
