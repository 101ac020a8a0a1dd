"""kvqusb: the KVQ USB A/D card from Python, with numpy.

    import kvqusb
    with kvqusb.open() as card:
        print(card.info)
        card.configure(rate=44100, frame=2)
        x = card.read(samples=88200)          # int16 array (44100, 2)
        with card.acquire() as run:
            for block in run:                 # int16 array (buffer / frame, frame)
                ...

Several cards: ``kvqusb.list_cards()``, ``kvqusb.open(device=...)`` or
``open(serial=...)``. The library is one process's at a time:
``kvqusb.release()`` (or ``open(release=True)`` in a with-block) lets go of
it, so that another program may use the card.

Every call goes through the library's C interface (libkvqusb.so.1, or
KVQUSBLib.dll on Windows; KVQUSB_LIBRARY names another file), one thread at
a time: the package holds a lock around each call. Every failure is a
kvqusb.Error with the library's code and message.
"""

from ._calibration import Calibration
from ._errors import Code, Error, NeedsNewerLibrary, message, other_process
from ._library import LibraryNotFound
from ._card import (Acquisition, Card, CardEntry, Counters, Info, Parameters, RateWarning,
                    Register, Version, list_cards, open, release)

__all__ = [
    "Acquisition", "Calibration", "Card", "CardEntry", "Code", "Counters", "Error", "Info", "LibraryNotFound",
    "NeedsNewerLibrary", "Parameters", "RateWarning", "Register", "Version", "list_cards",
    "message", "open", "other_process", "release",
]
__version__ = "0.1.0"
