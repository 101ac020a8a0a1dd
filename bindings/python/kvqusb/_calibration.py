"""Samples in a unit: value = code * scale + offset, per channel, and the
layout a calibration takes in the card's 32-byte EEPROM user area (the same
as kvqusb_calibration.hpp's):

    bytes  0-1   b"KC"
    byte   2     layout 1 in the high nibble, the channel count n (1 to 4) in the low
    bytes  3-5   the unit, up to 3 bytes of UTF-8, zero-padded
    bytes  6-29  n of 1 to 3: per channel scale and offset as float32 (8 bytes each);
                 n = 4: per channel the scale as float32, the offset as float16
    bytes 30-31  CRC-16/CCITT (0x1021, initial 0xFFFF) of bytes 0 to 29, little-endian

An area that holds anything else is never taken for a calibration.
"""

import dataclasses
import math
import struct
import typing

import numpy as np

AREA_BYTES = 32


def _crc16_ccitt(data):
    crc = 0xFFFF
    for byte in data:
        crc ^= byte << 8
        for _ in range(8):
            crc = ((crc << 1) ^ 0x1021) if crc & 0x8000 else crc << 1
            crc &= 0xFFFF
    return crc


def _count(values):
    return len(values) if isinstance(values, (list, tuple, np.ndarray)) else 1


@dataclasses.dataclass(frozen=True)
class Calibration:
    """Per channel ``scale`` and ``offset`` (a number for every channel, or
    one each) and the ``unit`` of the values."""

    scale: typing.Union[float, typing.Sequence[float]] = 1.0
    offset: typing.Union[float, typing.Sequence[float]] = 0.0
    unit: str = "V"

    def _per_channel(self, values, channels):
        values = list(values) if isinstance(values, (list, tuple, np.ndarray)) else [values]
        if len(values) == 1:
            values = values * channels
        if len(values) != channels:
            raise ValueError(f"the calibration has {len(values)} channels, the frame {channels}")
        return np.asarray(values, dtype=np.float64)

    def apply(self, samples):
        """The samples (an int16 array of frames, shape (n, channels), or of
        one channel) in the unit, as float64."""
        samples = np.asarray(samples)
        channels = samples.shape[-1] if samples.ndim > 1 else 1
        scale = self._per_channel(self.scale, channels)
        offset = self._per_channel(self.offset, channels)
        if samples.ndim == 1:
            return samples.astype(np.float64) * scale[0] + offset[0]
        return samples.astype(np.float64) * scale + offset

    def channels(self, count=None):
        """(scale, offset) per channel, for ``count`` channels (default: as
        many as were given)."""
        n = count or max(_count(self.scale), _count(self.offset))
        return list(zip(self._per_channel(self.scale, n), self._per_channel(self.offset, n)))

    def to_area(self):
        """The 32-byte EEPROM area for this calibration; ValueError when it
        does not fit (the unit over 3 bytes, more than 4 channels, a scale of
        0, a value float32 or float16 cannot hold)."""
        unit = self.unit.encode("utf-8")
        if not 1 <= len(unit) <= 3 or any(b < 0x20 or b == 0x7F for b in unit):
            raise ValueError("the unit must be 1 to 3 bytes of text (V, mV, uA, °C)")
        pairs = self.channels()
        if not 1 <= len(pairs) <= 4:
            raise ValueError("the EEPROM holds a calibration of 1 to 4 channels")
        area = bytearray(AREA_BYTES)
        area[0:2] = b"KC"
        area[2] = 0x10 | len(pairs)
        area[3:3 + len(unit)] = unit
        for i, (scale, offset) in enumerate(pairs):
            if not math.isfinite(float(np.float32(scale))) or scale == 0:
                raise ValueError("a scale must be finite and not 0")
            try:
                if len(pairs) < 4:
                    if not math.isfinite(float(np.float32(offset))):
                        raise OverflowError
                    area[6 + 8 * i:14 + 8 * i] = struct.pack("<ff", scale, offset)
                else:
                    area[6 + 6 * i:12 + 6 * i] = struct.pack("<fe", scale, offset)
            except (OverflowError, struct.error) as exc:
                raise ValueError("an offset does not fit (float16 for 4 channels: at most "
                                 "65504)") from exc
        area[30:32] = struct.pack("<H", _crc16_ccitt(area[:30]))
        return bytes(area)

    @classmethod
    def from_area(cls, area):
        """The calibration a 32-byte EEPROM area holds, or None when it
        holds anything else."""
        area = bytes(area)
        if len(area) != AREA_BYTES or area[0:2] != b"KC" or area[2] >> 4 != 1:
            return None
        n = area[2] & 0x0F
        if not 1 <= n <= 4 or struct.unpack("<H", area[30:32])[0] != _crc16_ccitt(area[:30]):
            return None
        unit = area[3:6].split(b"\0", 1)[0]
        try:
            text = unit.decode("utf-8")
        except UnicodeDecodeError:
            return None
        if not text or any(ord(c) < 0x20 or ord(c) == 0x7F for c in text):
            return None
        if n < 4:
            pairs = [struct.unpack("<ff", area[6 + 8 * i:14 + 8 * i]) for i in range(n)]
        else:
            pairs = [struct.unpack("<fe", area[6 + 6 * i:12 + 6 * i]) for i in range(n)]
        if any(not math.isfinite(s) or s == 0 or not math.isfinite(o) for s, o in pairs):
            return None
        return cls(scale=tuple(s for s, _ in pairs), offset=tuple(o for _, o in pairs), unit=text)


def area_is_blank(area):
    """All 0xFF (never written) or all 0: free for a calibration."""
    area = bytes(area)
    return area in (b"\xff" * AREA_BYTES, b"\0" * AREA_BYTES)
