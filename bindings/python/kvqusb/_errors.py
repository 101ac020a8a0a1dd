"""Result codes and the exception that carries them."""

import ctypes
import enum

from . import _library


class Code(enum.IntEnum):
    """The library's result codes."""

    ResOk = 0
    ResNotConnected = 1
    ResOtherProcess = 2
    ResUnknownCode = 3
    ResDriverFatal = 4
    ResTransferStarted = 5
    ResCardRemoved = 6
    ResTransferNotStarted = 7
    ResBadParameter = 8
    ResCardRemovedAlt = 9
    ResBadCommand = 10
    ResIoError = 11
    ResBufferOverwritten = 12
    ResBadFrequency = 13
    ResBadFrameLength = 14
    ResBadPacketSize = 15
    ResBadBufferLength = 16
    ResBufferNotReady = 17
    ResParametersChanged = 18
    ResStreamTooBig = 19


class NeedsNewerLibrary(NotImplementedError):
    """The loaded library is older than the call (it cannot list or choose
    cards)."""

    def __init__(self, what="choosing a card"):
        super().__init__(
            f"{what} needs a newer kvqusb library: the one loaded lacks KVQUSB_ListCards and "
            "KVQUSB_ChooseCard")


def other_process():
    """The process that holds the library (the one that makes the card
    answer ResOtherProcess), as the library names it: ``(pid, program,
    text)``, pid 0 when it cannot be told; None from an older library."""
    dll = _library.library()
    get = getattr(dll, "KVQUSB_GetOtherProcess", None)
    if get is None:
        return None
    info = _library.ProcessInfo()
    if get(ctypes.byref(info)) != 0:
        return None
    return (info.Pid, info.Program.decode("ascii", "replace"),
            info.Text.decode("ascii", "replace"))


def message(code):
    """The library's message for a result code (any integer)."""
    text = _library.library().KVQUSB_GetErrMessage(int(code))
    return text.decode("ascii", "replace")


class Error(Exception):
    """A call the library or the card refused.

    ``code`` is the result code (a card's status byte passes through, so
    values up to 255 occur), ``name`` its name (``"ResNotConnected"``...,
    None for a card status outside the library's table) and ``message`` the
    library's text for it. For a parameter the card refused, ``detail`` says
    what the card takes ("a V2.x card samples at 6 MHz, 12 MHz or 24 MHz,
    not 44100 Hz"); otherwise it is None.
    """

    def __init__(self, code, context=None, detail=None):
        self.code = int(code)
        try:
            self.name = Code(self.code).name
        except ValueError:
            self.name = None
        self.message = message(self.code)
        self.context = context
        self.detail = detail
        text = f"{self.message} (code {self.code}"
        text += f", {self.name})" if self.name else ", a status of the card)"
        self.holder = None
        if self.code == Code.ResOtherProcess:
            holder = other_process()
            if holder is not None:
                self.holder = holder
                text += f": {holder[2]} has the library loaded"
        if context:
            text = f"{context}: {text}"
        if detail:
            text = f"{text}: {detail}"
        super().__init__(text)

    def __reduce__(self):
        return (type(self), (self.code, self.context, self.detail))


def check(code, context=None):
    """Raises Error for a nonzero result."""
    if code != 0:
        raise Error(code, context)
