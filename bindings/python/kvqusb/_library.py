"""Loading the C library and describing its interface to ctypes.

The package talks to the card only through the library's C interface: the
eighteen exports of ``libkvqusb.so.1`` (Linux) or ``KVQUSBLib.dll`` (Windows,
``__stdcall`` on 32-bit), and, where the library has them, the four that list
and choose cards and name the process holding the library (an older library
lacks them: ``has_choice()``). ``KVQUSB_LIBRARY`` names another file to load.
"""

import ctypes
import os
import sys
import threading

ENVIRONMENT_VARIABLE = "KVQUSB_LIBRARY"


class LibraryNotFound(OSError):
    """The C library could not be loaded."""


def _link_word():
    class V2(ctypes.Structure):
        _pack_ = 1
        _fields_ = [
            ("HighSpeed", ctypes.c_uint8),
            ("StreamFlags", ctypes.c_uint8),
            ("StreamOption1", ctypes.c_uint8),
            ("StreamOption2", ctypes.c_uint8),
        ]

    class LinkWord(ctypes.Union):
        _pack_ = 1
        _fields_ = [("HighSpeed", ctypes.c_uint32), ("V2", V2)]

    return LinkWord


def record_type(pointer_bytes=ctypes.sizeof(ctypes.c_void_p)):
    """The CardRecord structure for a build whose pointers are this wide.

    The record is byte-packed; its first field is a pointer, so every later
    field sits 4 bytes further on in a 64-bit process (124 bytes) than in a
    32-bit one (120 bytes). Only the running process's width can be passed
    to the library; the other is for checking the layout.
    """
    if pointer_bytes == ctypes.sizeof(ctypes.c_void_p):
        pointer = ctypes.c_void_p
    elif pointer_bytes == 4:
        pointer = ctypes.c_uint32
    elif pointer_bytes == 8:
        pointer = ctypes.c_uint64
    else:
        raise ValueError("pointers are 4 or 8 bytes wide")

    class CardRecord(ctypes.Structure):
        _pack_ = 1
        _fields_ = [
            ("DriverName", pointer),
            ("LibraryVersion", ctypes.c_uint32),
            ("DriverInfo", ctypes.c_uint32),
            ("FirmwareVersion", ctypes.c_uint32),
            ("Link", _link_word()),
            ("MaxPacketSize", ctypes.c_uint16),
            ("SerialNumber", ctypes.c_uint32),
            ("EepromArea", ctypes.c_uint8 * 32),
            ("FrameLength", ctypes.c_uint16),
            ("BufferLength", ctypes.c_uint32),
            ("PacketSize", ctypes.c_uint16),
            ("SamplingFrequency", ctypes.c_double),
            ("ActualFrequency", ctypes.c_double),
            ("BufferRate", ctypes.c_double),
            ("PortInput", ctypes.c_uint8),
            ("PortOutput", ctypes.c_uint8),
            ("CardCount1", ctypes.c_uint32),
            ("DriverCount1", ctypes.c_uint32),
            ("CardCount2", ctypes.c_uint32),
            ("DriverCount2", ctypes.c_uint32),
            ("RegAddress", ctypes.c_uint32),
            ("RegWord", ctypes.c_uint32),
            ("RegByte", ctypes.c_uint32),
        ]

    return CardRecord


CardRecord = record_type()

PATH_CHARS = 257
TEXT_CHARS = 512
PROGRAM_CHARS = 64


class CardEntry(ctypes.Structure):
    """One card as KVQUSB_ListCards lists it."""
    _pack_ = 1
    _fields_ = [
        ("Path", ctypes.c_char * PATH_CHARS),
        ("Generation", ctypes.c_uint8),
        ("State", ctypes.c_uint8),
        ("HighSpeed", ctypes.c_uint8),
        ("SerialNumber", ctypes.c_uint32),
        ("FirmwareVersion", ctypes.c_uint32),
        ("HolderPid", ctypes.c_uint32),
        ("Why", ctypes.c_char * TEXT_CHARS),
    ]


class ProcessInfo(ctypes.Structure):
    """The process KVQUSB_GetOtherProcess names."""
    _pack_ = 1
    _fields_ = [
        ("Pid", ctypes.c_uint32),
        ("Program", ctypes.c_char * PROGRAM_CHARS),
        ("Text", ctypes.c_char * TEXT_CHARS),
    ]


# The exports beyond the eighteen: (name, argument types).
_CHOICE_CALLS = (
    ("KVQUSB_ListCards", [ctypes.POINTER(CardEntry), ctypes.c_uint32,
                          ctypes.POINTER(ctypes.c_uint32)]),
    ("KVQUSB_ChooseCard", [ctypes.c_char_p]),
    ("KVQUSB_ChooseCardBySerial", [ctypes.c_uint32]),
    ("KVQUSB_GetOtherProcess", [ctypes.POINTER(ProcessInfo)]),
)

# The exports that take the record, and their result type.
_RECORD_CALLS = (
    "KVQUSB_InitCard",
    "KVQUSB_SetSerialNo",
    "KVQUSB_StartAcquisition",
    "KVQUSB_StopAcquisition",
    "KVQUSB_SetParameters",
    "KVQUSB_SetOptimalAcqParameters",
    "KVQUSB_WriteDataPort",
    "KVQUSB_ReadDataPort",
    "KVQUSB_ReadRegisters",
    "KVQUSB_WriteEEPArea",
    "KVQUSB_ReadEEPArea",
)


def _default_names(platform=None):
    platform = platform or sys.platform
    if platform == "win32":
        return ["KVQUSBLib.dll"]
    if platform == "darwin":
        return ["libkvqusb.1.dylib", "libkvqusb.dylib"]
    return ["libkvqusb.so.1"]


def _installed_path():
    # Written by `cmake --install`: the library installed beside the package.
    try:
        from . import _install  # pylint: disable=import-outside-toplevel
    except ImportError:
        return None
    return getattr(_install, "LIBRARY", None)


def _loader(platform=None, pointer_bytes=None):
    # The 32-bit Windows DLL exports __stdcall functions; everything else
    # uses the platform's one C convention.
    platform = platform or sys.platform
    pointer_bytes = pointer_bytes or ctypes.sizeof(ctypes.c_void_p)
    if platform == "win32" and pointer_bytes == 4:
        return ctypes.WinDLL
    return ctypes.CDLL


def _open_library():
    load = _loader()
    named = os.environ.get(ENVIRONMENT_VARIABLE)
    if named:
        try:
            return load(named)
        except OSError as error:
            raise LibraryNotFound(
                f"cannot load the kvqusb library {named!r} named by "
                f"{ENVIRONMENT_VARIABLE}: {error}") from None
    tried = []
    candidates = []
    installed = _installed_path()
    if installed:
        candidates.append(installed)
    candidates.extend(_default_names())
    for candidate in candidates:
        try:
            return load(candidate)
        except OSError as error:
            tried.append(f"{candidate} ({error})")
    raise LibraryNotFound(
        "cannot find the kvqusb library: tried " + "; ".join(tried) +
        f". Install it, or set {ENVIRONMENT_VARIABLE} to the path of "
        "libkvqusb.so.1 (KVQUSBLib.dll on Windows).")


def _declare(dll):
    record_pointer = ctypes.POINTER(CardRecord)
    for name in _RECORD_CALLS:
        function = getattr(dll, name)
        function.argtypes = [record_pointer]
        function.restype = ctypes.c_int32
    for name in ("KVQUSB_GetBuf", "KVQUSB_GetLastBuf"):
        function = getattr(dll, name)
        function.argtypes = [ctypes.c_void_p]
        function.restype = ctypes.c_int32
    dll.KVQUSB_WriteNDataToPort.argtypes = [
        ctypes.c_uint32, ctypes.POINTER(ctypes.c_uint8), ctypes.c_uint8]
    dll.KVQUSB_WriteNDataToPort.restype = ctypes.c_int32
    dll.KVQUSB_GetErrMessage.argtypes = [ctypes.c_int32]
    dll.KVQUSB_GetErrMessage.restype = ctypes.c_char_p
    dll.ZEV_GetFVersion.argtypes = [ctypes.c_char_p]
    dll.ZEV_GetFVersion.restype = ctypes.c_uint32
    for name, arguments in _CHOICE_CALLS:
        try:
            function = getattr(dll, name)
        except AttributeError:
            continue  # an older library
        function.argtypes = arguments
        function.restype = ctypes.c_int32
    return dll


def has_choice():
    """Whether the loaded library can list and choose cards."""
    return all(hasattr(library(), name) for name, _ in _CHOICE_CALLS)


_dll = None
_load_lock = threading.Lock()

# The library is called from one thread at a time: every call of this
# package into it holds this lock. Reentrant, so that a method may call
# another.
lock = threading.RLock()


def library():
    """The loaded library, with its functions declared; loaded on first use."""
    global _dll  # pylint: disable=global-statement
    if _dll is None:
        with _load_lock:
            if _dll is None:
                _dll = _declare(_open_library())
    return _dll


def loaded():
    """Whether the library is loaded now."""
    return _dll is not None


def unload():
    """Unloads the library, so that the next call loads it afresh (and the
    simulated card reads KVQUSB_SIMULATE again). Every Card of the unloaded
    library is unusable afterwards. kvqusb.release() closes the cards first."""
    global _dll  # pylint: disable=global-statement
    with _load_lock, lock:
        if _dll is None:
            return
        handle = _dll._handle  # pylint: disable=protected-access
        _dll = None
        import _ctypes  # pylint: disable=import-outside-toplevel
        if sys.platform == "win32":
            _ctypes.FreeLibrary(handle)
        else:
            _ctypes.dlclose(handle)
