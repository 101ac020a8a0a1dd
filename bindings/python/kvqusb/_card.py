"""The card: identity, parameters, acquisition and maintenance calls."""

import ctypes
import math
import dataclasses
import time
import warnings
import typing
import weakref

import numpy as np

from . import _library, _profile
from ._calibration import Calibration, area_is_blank
from ._errors import Code, Error, NeedsNewerLibrary, check

# What a first-generation card is asked for when configure() names no rate.
DEFAULT_RATE_V1 = _profile.profile_for(1).default_rate
# Not-ready answers are waited out, but a card that has delivered nothing
# for this long (plus two buffers' time) is not coming back: the C++
# header's kvqusb::kStallSeconds, which the suite holds this to.
STALL_SECONDS = 10.0


def stall_limit(buffer, rate):
    """Seconds of not-ready answers waited out: kvqusb::stall_limit."""
    return STALL_SECONDS + (2.0 * buffer / rate if rate > 0 else 0.0)
# Blocks handed out by an acquisition before a buffer is used again.
DEFAULT_RING = 2


class Version(tuple):
    """A version as a tuple of numbers that prints as ``1.2.3.4``."""

    def __new__(cls, *parts):
        return super().__new__(cls, parts)

    def __str__(self):
        return ".".join(str(part) for part in self)

    def __repr__(self):
        return f"Version({', '.join(str(part) for part in self)})"


@dataclasses.dataclass(frozen=True)
class Info:
    """What the card and its driver report."""

    driver: str              # the driver's description
    generation: int          # 1 (V1.x) or 2 (V2.x)
    library_version: Version
    driver_info: int         # the driver's first information word
    firmware: Version        # (major, minor)
    high_speed: bool
    max_packet: int          # samples
    serial: int
    eeprom: bytes            # the 32-byte user area


@dataclasses.dataclass(frozen=True)
class Parameters:
    """The parameter set the card was programmed with."""

    rate: float              # achieved samples per second, all channels together
    channel_rate: float      # achieved samples per second of one channel
    frame: int               # samples per frame, that is channels
    packet: int              # samples per USB packet
    buffer: int              # samples per buffer (all channels)
    buffer_rate: float       # the library's BufferRate: its frequency / buffer
    requested_rate: float    # the rate configure() asked for (a channel rate converted), or
                             # the record's SamplingFrequency when it asked none
    actual_frequency: float  # the record's ActualFrequency
    stream_flags: typing.Optional[int]  # second generation only
    sampling_frequency: float = 0.0  # the record's SamplingFrequency: what was sent for the rate
    deviation: float = 0.0   # (actual_frequency - requested_rate) / requested_rate

    @property
    def rate_deviates(self):
        """The card's rate is more than 0.01 % from the one asked for."""
        return abs(self.deviation) > _profile.RATE_DEVIATION_WARNING


class RateWarning(UserWarning):
    """configure() got the card's rate nearest the request, more than
    0.01 % away from it (``exact_rate=True`` refuses instead)."""


@dataclasses.dataclass(frozen=True)
class Counters:
    """The counters an acquisition's stop returns, in samples.

    The card and the driver count in 32 bits, which wrap after 2**32
    samples (six minutes at 12 MS/s); these are the counts unwrapped against
    the acquisition's own count of the samples it fetched and the stream's
    clock. The record's words themselves are ``raw``.
    """

    card_sent: int        # CardCount1: the card's first counter times the packet size
    card_dropped: int     # CardCount2
    driver_received: int  # DriverCount1
    driver_lost: int      # DriverCount2
    raw: tuple = (0, 0, 0, 0)  # the four 32-bit words as the record holds them

    @property
    def lost(self):
        """Samples the card dropped plus those the driver lost."""
        return self.card_dropped + self.driver_lost


_WRAP = 1 << 32


def _unwrap32(raw, floor, estimate):
    """The count whose low 32 bits a counter shows as ``raw``: at least
    ``floor`` and, of those, the one nearest to ``estimate``."""
    target = max(floor, estimate)
    low = max(target - _WRAP // 2, 0)
    value = (low & ~(_WRAP - 1)) | raw
    if value < low:
        value += _WRAP
    while value < floor:
        value += _WRAP
    return value


def _unwrapped_counters(record, fetched, clock):
    """The stop's counters in 64 bits (the same rule as kvqusb.hpp's):
    the driver received at least what was fetched, about what the clock
    says; the card sent about what the driver received and dropped what
    the clock says beyond that; the driver lost what it received but never
    handed out."""
    raw = (record.CardCount1, record.CardCount2, record.DriverCount1, record.DriverCount2)
    clock = int(clock) if 0 < clock < 2 ** 63 else 0
    received = _unwrap32(raw[2], fetched, clock)
    sent = _unwrap32(raw[0], 0, received)
    dropped = _unwrap32(raw[1], 0, max(clock - sent, 0))
    lost = _unwrap32(raw[3], 0, received - fetched)
    return Counters(sent, dropped, received, lost, raw)


@dataclasses.dataclass(frozen=True)
class Register:
    """The card's answer to a register read."""

    reply: int  # the first reply byte
    word: int   # the 16-bit value
    byte: int   # the 8-bit value


def _unsigned(value, bits, what):
    if isinstance(value, bool) or not isinstance(value, (int, np.integer)):
        raise TypeError(f"{what} must be an integer, not {type(value).__name__}")
    value = int(value)
    if not 0 <= value < (1 << bits):
        raise ValueError(f"{what} must be 0 to {(1 << bits) - 1}, not {value}")
    return value


def _field(value, bits, code, what):
    """A parameter for a record field; a value the field cannot hold is one
    no card accepts, so it is refused with the card's code for that field."""
    if isinstance(value, bool) or not isinstance(value, (int, np.integer)):
        raise TypeError(f"{what} must be an integer, not {type(value).__name__}")
    value = int(value)
    if not 0 <= value < (1 << bits):
        raise Error(code, f"{what} {value}")
    return value


def _profile_of(record):
    """The profile of the card the record was filled for (the library names
    it by its driver text); the first generation's for a record without one."""
    text = ctypes.string_at(record.DriverName) if record.DriverName else b""
    return _profile.profile_for_driver_text(text) or _profile.PROFILES[0]


def _generation(record):
    return _profile_of(record).generation


def _stream_rate(record, generation):
    profile = _profile.profile_for(generation)
    flags = record.Link.V2.StreamFlags if profile.stream_flag_bits else 0
    return _profile.stream_rate(profile, record.ActualFrequency, flags)


def _number(value):
    """A number as people read it: whole ones in full, others shortest."""
    value = float(value)
    return str(int(value)) if value.is_integer() and abs(value) < 1e15 else repr(value)


def _refusal_detail(code, record, generation):
    """What the card's generation takes, from its profile, for a parameter
    set it refused (the same sentences as kvqusb.hpp's refusal_detail);
    None for other codes."""
    profile = _profile.profile_for(generation)
    card = f"a {profile.name} card"
    packet = record.PacketSize
    if code == Code.ResBadFrequency:
        takes = f"{card} samples at {profile.rates_text}"
        rule = profile.rate
        if rule.divided:
            takes += (f" (its {_number(rule.base_clock_hz / 1e6)} MHz clock divided by "
                      f"{rule.min_divider} to {rule.max_divider})")
        takes += f", not {_number(record.SamplingFrequency)} Hz"
        nearest = _profile.nearest_rate(profile, record.SamplingFrequency)
        if nearest.achieved > 0:
            takes += f" (the nearest is {_number(nearest.achieved)} Hz)"
        return takes
    if code == Code.ResBadFrameLength:
        frames = [str(f) for f in profile.frame_lengths]
        frames = ", ".join(frames[:-1]) + " or " + frames[-1] if len(frames) > 1 else frames[0]
        return f"{card} takes frames of {frames} samples, not {record.FrameLength}"
    if code == Code.ResBadPacketSize:
        if profile.packet_is_link_max:
            return (f"{card} sends packets of the link's largest size, {record.MaxPacketSize} "
                    f"samples, not {packet}")
        high_speed = record.Link.HighSpeed != 0
        per_second = (profile.packets_per_second_high_speed if high_speed
                      else profile.packets_per_second_full_speed)
        frame = record.FrameLength or 1
        least = -(-math.ceil(record.ActualFrequency / per_second) // frame) * frame
        return (f"{card} takes packets of 1 to {record.MaxPacketSize} samples, a multiple of the "
                f"frame length ({frame}), and for {_number(record.ActualFrequency)} Hz on a "
                f"{'high' if high_speed else 'full'}-speed link (at most {per_second} packets a "
                f"second) at least {least}; not {packet}")
    if code == Code.ResBadBufferLength:
        return (f"{card} takes buffers of {profile.min_buffer} to {profile.max_buffer} samples "
                f"that hold whole packets (of {packet} samples), not {record.BufferLength}")
    if code == Code.ResStreamTooBig:
        flags = record.Link.V2.StreamFlags if profile.stream_flag_bits else 0
        stream = _profile.stream_rate(profile, record.SamplingFrequency, flags)
        return (f"{card} streams at most {_number(profile.max_stream_rate)} samples/s, and "
                f"{_number(record.SamplingFrequency)} Hz with a frame of {record.FrameLength} "
                f"would stream {_number(stream)}")
    return None


def _packed_version(packed):
    return Version(packed >> 24, (packed >> 16) & 0xFF, (packed >> 8) & 0xFF, packed & 0xFF)


# Every card opened and not yet closed: release() closes them.
_open_cards = weakref.WeakSet()


class Card:
    """The located card. Use ``kvqusb.open()``; close it (or leave its
    with-block) when done, which also stops an acquisition still running."""

    def __init__(self, release=False):
        self._lib = _library.library()
        self._record = _library.CardRecord()
        self._pointer = ctypes.byref(self._record)
        self._closed = False
        self._run = None
        self._parameters = None
        self._info = None
        self._release = release
        # The samples in a unit for read(calibrated=True) and
        # Acquisition.calibrated(): a Calibration, or None (codes).
        self.calibration = None
        self.refresh()
        _open_cards.add(self)

    # -- plumbing ----------------------------------------------------------

    def _call(self, function, context=None):
        """One record call under the library's lock; raises on failure."""
        check(function(self._pointer), context)

    def _usable(self):
        if self._closed:
            raise ValueError("the card is closed")

    # -- identity ----------------------------------------------------------

    def refresh(self):
        """Locates the card again and reads its identity; returns ``info``."""
        with _library.lock:
            self._usable()
            self._call(self._lib.KVQUSB_InitCard)
            self._info = self._read_info()
            return self._info

    def _read_info(self):
        record = self._record
        generation = _generation(record)
        driver = ctypes.string_at(record.DriverName).decode("cp1252") if record.DriverName else ""
        if generation == 2:
            high_speed = record.Link.V2.HighSpeed != 0
        else:
            high_speed = record.Link.HighSpeed != 0
        firmware = record.FirmwareVersion
        return Info(
            driver=driver,
            generation=generation,
            library_version=_packed_version(record.LibraryVersion),
            driver_info=record.DriverInfo,
            firmware=Version(firmware >> 24, (firmware >> 16) & 0xFF),
            high_speed=high_speed,
            max_packet=record.MaxPacketSize,
            serial=record.SerialNumber,
            eeprom=bytes(record.EepromArea),
        )

    @property
    def info(self):
        """The card's identity as last read (at open, refresh or a write)."""
        return self._info

    @property
    def serial(self):
        return self._info.serial

    @serial.setter
    def serial(self, value):
        value = _unsigned(value, 32, "the serial number")
        with _library.lock:
            self._usable()
            self._record.SerialNumber = value
            self._call(self._lib.KVQUSB_SetSerialNo, "setting the serial number")
            # The card tells its serial number only when it is located.
            self.refresh()

    @property
    def eeprom(self):
        return self._info.eeprom

    @eeprom.setter
    def eeprom(self, data):
        data = bytes(data)
        if len(data) != 32:
            raise ValueError(f"the EEPROM user area is 32 bytes, not {len(data)}")
        with _library.lock:
            self._usable()
            ctypes.memmove(self._record.EepromArea, data, 32)
            self._call(self._lib.KVQUSB_WriteEEPArea, "writing the EEPROM area")
            self.read_eeprom()

    def read_eeprom(self):
        """Reads the 32-byte EEPROM user area from the card."""
        with _library.lock:
            self._usable()
            self._call(self._lib.KVQUSB_ReadEEPArea, "reading the EEPROM area")
            area = bytes(self._record.EepromArea)
            self._info = dataclasses.replace(self._info, eeprom=area)
            return area

    # -- calibration -------------------------------------------------------

    def read_calibration(self):
        """The Calibration the card's EEPROM area holds (the layout of
        kvqusb._calibration), read afresh; None when the area holds anything
        else."""
        return Calibration.from_area(self.read_eeprom())

    def write_calibration(self, calibration, replace=False):
        """Stores a Calibration in the EEPROM area and reads it back. An area
        that holds something other than a calibration or a blank is left
        alone (ValueError) unless ``replace``."""
        area = calibration.to_area()
        current = self.read_eeprom()
        if not replace and not area_is_blank(current) and Calibration.from_area(current) is None:
            raise ValueError("the card's EEPROM area holds something else: left alone "
                             "(replace=True replaces it)")
        self.eeprom = area
        return Calibration.from_area(self.read_eeprom())

    # -- parameters --------------------------------------------------------

    def configure(self, rate=None, frame=None, packet=None, buffer=None, stream_flags=None,
                  channel_rate=None, exact_rate=False):
        """Programs the card with its optimal parameter set for ``rate`` and
        ``frame``, with whatever else is given replacing the optimal value;
        returns the Parameters the card will really use.

        First generation: ``rate`` 1250 to 500000 Hz (default 100000), all
        channels together (a frame of N gives each channel 1/N of it),
        ``frame`` 1, 2 or 4. Second generation: ``rate`` 6, 12 or 24 MHz
        (default 6 MHz), ``frame`` 1 or 2, ``stream_flags`` the stream option
        byte (bit 2 halves the stream). ``channel_rate`` asks for each
        channel's rate instead of ``rate``.

        The card samples at its rate nearest the request; more than 0.01 %
        away, a RateWarning says so (``Parameters.deviation`` holds it), and
        ``exact_rate=True`` raises Error(ResBadFrequency) instead. A second
        generation's request further than 0.01 % from each of its rates is
        refused rather than moved.
        """
        with _library.lock:
            self._usable()
            record = self._record
            generation = self._info.generation
            if rate is not None and channel_rate is not None:
                raise ValueError("give rate or channel_rate, not both")
            if stream_flags is not None:
                if generation == 1:
                    raise ValueError("stream_flags applies to V2.x cards only; this is a V1.x card")
                stream_flags = _unsigned(stream_flags, 8, "stream_flags")
            if frame is not None:
                frame = _field(frame, 16, Code.ResBadFrameLength, "frame length")
            if packet is not None:
                packet = _field(packet, 16, Code.ResBadPacketSize, "packet size")
            if buffer is not None:
                buffer = _field(buffer, 32, Code.ResBadBufferLength, "buffer length")
            if rate is not None:
                rate = float(rate)
            if generation == 1 and rate is None and channel_rate is None:
                rate = DEFAULT_RATE_V1
            requested, rate = self._choose_rate(rate, channel_rate, frame, stream_flags,
                                                exact_rate)
            if generation == 1:
                record.SamplingFrequency = rate
                record.FrameLength = 1 if frame is None else frame
            result = self._lib.KVQUSB_SetOptimalAcqParameters(self._pointer)
            if result != 0:
                raise Error(result, "choosing the parameters",
                            _refusal_detail(result, record, generation))
            if generation == 2:
                if rate is not None:
                    record.SamplingFrequency = rate
                if frame is not None:
                    record.FrameLength = frame
                if stream_flags is not None:
                    record.Link.V2.StreamFlags = stream_flags
                # On a full-speed link the fixed set's packet of 512 samples is
                # too big: use the link's largest and whole packets per buffer.
                if packet is None and 0 < record.MaxPacketSize < record.PacketSize:
                    record.PacketSize = record.MaxPacketSize
                    if buffer is None:
                        record.BufferLength -= record.BufferLength % record.PacketSize
            if packet is not None:
                record.PacketSize = packet
            if buffer is not None:
                record.BufferLength = buffer
            self._parameters = None
            result = self._lib.KVQUSB_SetParameters(self._pointer)
            if result != 0:
                raise Error(result, "programming the parameters",
                            _refusal_detail(result, record, generation))
            self._parameters = self._read_parameters(requested)
        if self._parameters.rate_deviates:
            scale = channel_rate / requested if channel_rate is not None else 1.0
            warnings.warn(RateWarning(
                f"the card samples at {self._parameters.actual_frequency * scale!r} Hz"
                f"{' per channel' if channel_rate is not None else ''}, not "
                f"{requested * scale!r} Hz ({self._parameters.deviation * 100:+.3g} %): the rate "
                "nearest the request (exact_rate=True refuses instead)"), stacklevel=2)
        return self._parameters

    def _choose_rate(self, rate, channel_rate, frame, stream_flags, exact_rate):
        """The rate asked for (a channel rate converted to the sampling
        frequency that gives it) and the frequency to send so that the card
        lands on its rate nearest it (kvqusb.hpp's rule)."""
        if rate is None and channel_rate is None:
            return None, None
        profile = _profile.profile_for(self._info.generation)
        if channel_rate is not None:
            channels = frame if frame is not None else (
                self._record.FrameLength or 1 if profile.generation == 1 else 1)
            flags = (stream_flags or 0) & ~_profile.STREAM_FLAG_TWO_CHANNELS
            if channels == 2:
                flags |= _profile.STREAM_FLAG_TWO_CHANNELS
            rate = float(channel_rate) / (_profile.stream_rate(profile, 1.0, flags) / channels)
        nearest = _profile.nearest_rate(profile, rate)
        close = abs(nearest.deviation) <= _profile.RATE_DEVIATION_WARNING
        lands = nearest.in_range and (profile.rate.divided or close)
        if lands and exact_rate and not close:
            raise Error(Code.ResBadFrequency, "programming the parameters",
                        f"the card cannot sample at exactly {_number(rate)} Hz: its nearest rate "
                        f"is {_number(nearest.achieved)} Hz ({nearest.deviation * 100:+.3g} %), "
                        "more than the 0.01 % an exact rate allows")
        return rate, nearest.send if lands else rate

    def _read_parameters(self, requested=None):
        record = self._record
        generation = self._info.generation
        rate = _stream_rate(record, generation)
        if requested is None:
            requested = record.SamplingFrequency
        return Parameters(
            rate=rate,
            channel_rate=rate / record.FrameLength,
            frame=record.FrameLength,
            packet=record.PacketSize,
            buffer=record.BufferLength,
            buffer_rate=record.BufferRate,
            requested_rate=requested,
            actual_frequency=record.ActualFrequency,
            stream_flags=record.Link.V2.StreamFlags if generation == 2 else None,
            sampling_frequency=record.SamplingFrequency,
            deviation=(record.ActualFrequency - requested) / requested if requested else 0.0,
        )

    @property
    def parameters(self):
        """The Parameters of the last successful configure(), or None."""
        return self._parameters

    # -- acquisition -------------------------------------------------------

    def acquire(self, ring=DEFAULT_RING, last=False, stall_seconds=None):
        """Starts an acquisition and returns it: iterate it for blocks, stop it
        (or leave its with-block) to stop the card.

        Blocks are int16 arrays of shape (buffer / frame, frame) over ``ring``
        buffers allocated here, used in turn: a block stays valid until the
        iteration has moved ``ring`` blocks on (``block.copy()`` keeps one).
        ``last=True`` fetches the newest buffer each time, skipping older
        ones. Configures the card's defaults first if configure() was not
        called.
        """
        ring = _unsigned(ring, 16, "ring")
        if ring < 1:
            raise ValueError("ring must hold at least one buffer")
        with _library.lock:
            self._usable()
            if self._parameters is None:
                self.configure()
            return Acquisition(self, ring, last, stall_seconds)

    def read(self, samples=None, seconds=None, calibrated=False):
        """Starts an acquisition, takes exactly ``samples`` samples (all
        channels together, whole frames), or ``seconds`` of signal
        (round(seconds x channel rate) frames), and stops: an int16 array of
        shape (frames, frame). ``calibrated=True`` gives the samples in the
        unit of ``card.calibration`` (a Calibration) as float64 instead.
        Raises Error(ResBufferOverwritten) when the driver overwrote a buffer
        before it was read, since the samples would not follow each other."""
        if calibrated and self.calibration is None:
            raise ValueError("calibrated=True needs card.calibration (a kvqusb.Calibration, "
                             "or card.read_calibration())")
        if (samples is None) == (seconds is None):
            raise ValueError("give samples or seconds")
        if seconds is not None:
            with _library.lock:
                self._usable()
                if self._parameters is None:
                    self.configure()
                parameters = self._parameters
            frames = max(1, round(float(seconds) * parameters.channel_rate))
            samples = frames * parameters.frame
        x = self._read_codes(samples)
        return self.calibration.apply(x) if calibrated else x

    def _read_codes(self, samples):
        samples = _unsigned(samples, 63, "samples")
        with _library.lock:
            self._usable()
            if self._parameters is None:
                self.configure()
            frame = self._parameters.frame
        if samples == 0 or samples % frame:
            raise ValueError(f"samples must be a positive multiple of the frame length {frame}, "
                             f"not {samples}")
        out = np.empty(samples, dtype=np.int16)
        with self.acquire(ring=1) as run:
            run.read_into(out)
        return out.reshape(-1, frame)

    # -- registers and data port -------------------------------------------

    def write_port(self, value):
        """Writes one byte to the card's data port (also while acquiring)."""
        value = _unsigned(value, 8, "the port byte")
        with _library.lock:
            self._usable()
            self._record.PortOutput = value
            self._call(self._lib.KVQUSB_WriteDataPort, "writing the data port")

    def read_port(self):
        """Reads one byte from the card's data port (also while acquiring)."""
        with _library.lock:
            self._usable()
            self._call(self._lib.KVQUSB_ReadDataPort, "reading the data port")
            return self._record.PortInput

    def write_ports(self, port, data):
        """Writes up to 32 bytes to the port numbered ``port``."""
        port = _unsigned(port, 8, "the port number")
        data = bytes(data)
        buffer = (ctypes.c_uint8 * max(len(data), 1)).from_buffer_copy(data or b"\0")
        with _library.lock:
            self._usable()
            check(self._lib.KVQUSB_WriteNDataToPort(len(data), buffer, port),
                  f"writing {len(data)} bytes to port {port}")

    def read_register(self, address):
        """Reads the card register at a 16-bit address."""
        address = _unsigned(address, 16, "the register address")
        with _library.lock:
            self._usable()
            self._record.RegAddress = address
            self._call(self._lib.KVQUSB_ReadRegisters, f"reading register {address:#06x}")
            return Register(self._record.RegAddress, self._record.RegWord, self._record.RegByte)

    # -- lifetime ----------------------------------------------------------

    def close(self):
        """Stops an acquisition still running; the card object is done."""
        with _library.lock:
            if self._closed:
                return
            try:
                if self._run is not None:
                    self._run.stop()
            finally:
                self._closed = True

    @property
    def closed(self):
        return self._closed

    def __enter__(self):
        return self

    def __exit__(self, kind, value, traceback):
        try:
            if kind is None:
                self.close()
                return
            try:
                self.close()
            except Error:
                pass  # the exception that ends the block matters more
        finally:
            if self._release:
                release()

    def __repr__(self):
        state = "closed" if self._closed else f"V{self._info.generation}.x, serial {self._info.serial}"
        return f"<kvqusb.Card {state}>"


_REFUSED_STARTS = (Code.ResNotConnected, Code.ResTransferStarted, Code.ResParametersChanged)


class Acquisition:
    """A running acquisition: iterate for blocks; stop() or the with-block's
    end stops the card and fills ``counters``.

    ``blocks`` counts the blocks delivered, ``overwritten`` the driver's
    overrun answers (each one means at least one buffer lost), ``lost`` the
    samples lost: during the run at least one buffer per overrun, after the
    stop the card's and the driver's own count.
    """

    def __init__(self, card, ring, last, stall_seconds):
        self._card = card
        self._lib = card._lib
        self._get = self._lib.KVQUSB_GetLastBuf if last else self._lib.KVQUSB_GetBuf
        parameters = card._parameters
        self.parameters = parameters
        shape = (parameters.buffer // parameters.frame, parameters.frame)
        self._buffers = [np.empty(shape, dtype=np.int16) for _ in range(ring)]
        self._pointers = [ctypes.c_void_p(buffer.ctypes.data) for buffer in self._buffers]
        self._slot = 0
        if stall_seconds is None:
            stall_seconds = stall_limit(parameters.buffer, parameters.rate)
        self._stall_seconds = float(stall_seconds)
        self.blocks = 0
        self.not_ready = 0
        self.overwritten = 0
        self._lost_while_running = 0
        self.counters = None
        self._running = False
        self._ended_by_library = False
        if card._run is not None and card._run._running:
            raise Error(Code.ResTransferStarted, "starting an acquisition")
        try:
            result = self._lib.KVQUSB_StartAcquisition(card._pointer)
        except BaseException:
            # Ctrl-C right after the start returned: the card may be running.
            self._lib.KVQUSB_StopAcquisition(card._pointer)
            raise
        if result != 0:
            # A start whose last step failed leaves the acquisition running;
            # a start refused at once (no card, another acquisition running,
            # other parameters) must leave alone what runs.
            if result not in _REFUSED_STARTS:
                self._lib.KVQUSB_StopAcquisition(card._pointer)
            raise Error(result, "starting the acquisition")
        self._running = True
        self._started = time.monotonic()
        card._run = self

    @property
    def running(self):
        return self._running

    @property
    def lost(self):
        if self.counters is not None:
            return max(self.counters.lost, self._lost_while_running)
        return self._lost_while_running

    def _failure(self, result, waiting_since):
        """A buffer request that did not deliver: waits out not-ready answers
        (returns when they started), counts an overrun (returns None), raises
        for the rest."""
        if result == Code.ResBufferNotReady:
            self.not_ready += 1
            now = time.monotonic()
            if waiting_since is None:
                return now
            if now - waiting_since > self._stall_seconds:
                raise Error(result, f"no buffer for {now - waiting_since:.1f} s")
            return waiting_since
        if result == Code.ResBufferOverwritten:
            self.overwritten += 1
            self._lost_while_running += self.parameters.buffer
            return None
        if result in (Code.ResCardRemoved, Code.ResTransferNotStarted):
            # The library has ended the acquisition.
            self._running = False
            self._ended_by_library = True
        raise Error(result, "fetching a buffer")

    def __iter__(self):
        # The loop a block costs: one C call under the lock, no allocation.
        buffers = self._buffers
        pointers = self._pointers
        ring = len(buffers)
        get = self._get
        lock = _library.lock
        waiting_since = None
        while True:
            with lock:
                if not self._running:
                    return
                slot = self._slot
                result = get(pointers[slot])
            if result == 0:
                waiting_since = None
                self._slot = slot + 1 if slot + 1 < ring else 0
                self.blocks += 1
                yield buffers[slot]
            else:
                waiting_since = self._failure(result, waiting_since)

    def __next__(self):
        return next(iter(self))

    def calibrated(self, block):
        """A block in the unit of the card's calibration, as float64 (a new
        array: it stays valid as the ring moves on)."""
        if self._card.calibration is None:
            raise ValueError("calibrated() needs card.calibration (a kvqusb.Calibration)")
        return self._card.calibration.apply(block)

    def read_into(self, out):
        """Fills the int16 array ``out`` (any shape, contiguous) with the next
        samples, whole buffers straight into it. Raises Error
        (ResBufferOverwritten) when the driver overwrote a buffer on the way,
        since the samples would no longer follow each other."""
        if out.dtype != np.int16 or not out.flags.c_contiguous or not out.flags.writeable:
            raise ValueError("read_into needs a writeable contiguous int16 array")
        flat = out.reshape(-1)
        size = self.parameters.buffer
        whole = flat.size // size * size
        base = flat.ctypes.data
        for start in range(0, whole, size):
            self._fetch_exact(ctypes.c_void_p(base + 2 * start))
        rest = flat.size - whole
        if rest:
            scratch = self._buffers[0].reshape(-1)
            self._fetch_exact(self._pointers[0])
            flat[whole:] = scratch[:rest]
        return out

    def _fetch_exact(self, pointer):
        waiting_since = None
        while True:
            with _library.lock:
                if not self._running:
                    raise Error(Code.ResTransferNotStarted, "the acquisition was stopped")
                result = self._get(pointer)
            if result == 0:
                self.blocks += 1
                return
            overwritten = self.overwritten
            waiting_since = self._failure(result, waiting_since)
            if self.overwritten != overwritten:
                raise Error(Code.ResBufferOverwritten,
                            f"after {self.blocks} buffers; the samples would not follow each "
                            "other")

    def stop(self):
        """Stops the card; returns the Counters (None when the library had
        already ended the acquisition after a failed transfer)."""
        with _library.lock:
            if not self._running:
                return self.counters
            self._running = False
            record = self._card._record
            seconds = time.monotonic() - self._started
            result = self._lib.KVQUSB_StopAcquisition(self._card._pointer)
            if result == 0:
                self.counters = _unwrapped_counters(record, self.blocks * self.parameters.buffer,
                                                    self.parameters.rate * seconds)
            else:
                raise Error(result, "stopping the acquisition")
            return self.counters

    def __enter__(self):
        return self

    def __exit__(self, kind, value, traceback):
        if kind is None:
            self.stop()
            return
        try:
            self.stop()
        except Error:
            pass  # the exception that ends the block matters more

    def __repr__(self):
        state = "running" if self._running else "stopped"
        return (f"<kvqusb.Acquisition {state}: {self.blocks} blocks, "
                f"{self.overwritten} overwritten, {self.lost} samples lost>")


@dataclasses.dataclass(frozen=True)
class CardEntry:
    """One card present, as ``kvqusb.list_cards()`` lists it."""

    path: str                 # its device path: what open(device=...) takes
    generation: int           # 1 (V1.x) or 2 (V2.x)
    state: str                # "usable", "no_access", "busy", "open_here", "no_answer",
    #                           "other_process"
    high_speed: typing.Optional[bool]  # usable cards only
    serial: typing.Optional[int]       # usable cards only
    firmware: typing.Optional[Version]  # usable cards only: (major, minor)
    holder_pid: typing.Optional[int]   # busy, other_process: that process, when known
    why: str                  # "" for a usable card; else why not, with the fix

    @property
    def usable(self):
        return self.state == "usable"


_STATES = ("usable", "no_access", "busy", "open_here", "no_answer", "other_process")


def list_cards():
    """Every card present (and the simulated card when it is on), in the order
    the library's search meets them. Raises NeedsNewerLibrary on a library
    without the call."""
    with _library.lock:
        dll = _library.library()
        if not _library.has_choice():
            raise NeedsNewerLibrary("listing the cards")
        room = 4
        while True:
            entries = (_library.CardEntry * room)()
            count = ctypes.c_uint32()
            check(dll.KVQUSB_ListCards(entries, room, ctypes.byref(count)), "listing the cards")
            if count.value <= room:
                break
            room = count.value
    cards = []
    for entry in entries[:count.value]:
        usable = entry.State == 0
        firmware = entry.FirmwareVersion
        cards.append(CardEntry(
            path=entry.Path.decode("ascii", "replace"),
            generation=2 if entry.Generation == 2 else 1,
            state=_STATES[entry.State] if entry.State < len(_STATES) else "unknown",
            high_speed=bool(entry.HighSpeed) if usable else None,
            serial=entry.SerialNumber if usable else None,
            firmware=Version(firmware >> 24, (firmware >> 16) & 0xFF) if usable else None,
            holder_pid=entry.HolderPid or None,
            why=entry.Why.decode("ascii", "replace"),
        ))
    return cards


def _choose(device, serial):
    dll = _library.library()
    if device is not None and serial is not None:
        raise ValueError("choose a card by device or by serial, not both")
    if not _library.has_choice():
        if device is None and serial is None:
            return  # an older library has only its own search
        raise NeedsNewerLibrary()
    if serial is not None:
        check(dll.KVQUSB_ChooseCardBySerial(_unsigned(serial, 32, "serial")),
              f"the card with serial number {serial}")
        return
    if device is not None:
        if not isinstance(device, str):
            raise TypeError(f"device must be a path (str), not {type(device).__name__}")
        check(dll.KVQUSB_ChooseCard(device.encode("ascii")), f"the card at {device}")
        return
    check(dll.KVQUSB_ChooseCard(None))


def open(device=None, serial=None, release=False):  # pylint: disable=redefined-builtin
    """Locates the card and reads its identity. Raises Error(ResNotConnected)
    when there is none.

    ``device`` (a path as ``list_cards()`` gives it) or ``serial`` takes
    only that card, never another in its place; neither takes the library's
    own search, a V1.x card before a V2.x card. With ``release=True`` the
    with-block's end also releases the library (``kvqusb.release()``), so
    that another program may use the card, as a notebook cell wants:

        with kvqusb.open(serial=1234, release=True) as card:
            x = card.read(samples=100000)
    """
    with _library.lock:
        _choose(device, serial)
        return Card(release=release)


def release():
    """Stops and closes every open card and unloads the library, so that
    another process may use the card. The next call loads it again; the
    cards closed here stay closed."""
    with _library.lock:
        for card in list(_open_cards):
            try:
                card.close()
            except Error:
                pass  # it goes with the library all the same
        _open_cards.clear()
        _library.unload()
