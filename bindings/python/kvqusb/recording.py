"""Reading recordings: WAV (RIFF, RF64), raw 16-bit samples and SigMF.

Each reader gives a Recording whose samples are a numpy array of shape
(frames, channels), mapped from the file rather than read into memory where
the sample type allows it.
"""

import dataclasses
import json
import os
import re
import struct

import numpy as np


class RecordingError(ValueError):
    """A file that cannot be read as the recording it claims to be."""


@dataclasses.dataclass
class Recording:
    samples: np.ndarray   # (frames, channels)
    rate: float           # frames per second (the rate of one channel)
    full_scale: float     # the largest magnitude of the sample type
    name: str
    kind: str             # "WAV", "raw", "SigMF"

    @property
    def channels(self):
        return self.samples.shape[1]

    @property
    def frames(self):
        return self.samples.shape[0]

    @property
    def duration(self):
        return self.frames / self.rate


def _map(path, dtype, offset, count, channels):
    """`count` frames of `channels` samples of `dtype` from byte `offset`."""
    if count <= 0:
        return np.zeros((0, channels), dtype=dtype)
    return np.memmap(path, dtype=dtype, mode="r", offset=offset, shape=(count, channels))


def _full_scale(dtype):
    dtype = np.dtype(dtype)
    if dtype.kind == "f":
        return 1.0
    return float(2 ** (dtype.itemsize * 8 - 1))


# -- WAV -------------------------------------------------------------------

_PCM, _FLOAT, _EXTENSIBLE = 1, 3, 0xFFFE


def read_wav(path):
    size = os.path.getsize(path)
    with open(path, "rb") as f:
        head = f.read(12)
        if len(head) < 12 or head[8:12] != b"WAVE" or head[:4] not in (b"RIFF", b"RF64", b"BW64"):
            raise RecordingError(f"{path}: not a WAV file (no RIFF/RF64 WAVE header)")
        large = head[:4] != b"RIFF"
        data_size64 = None
        fmt = None
        position = 12
        while position + 8 <= size:
            f.seek(position)
            chunk, length = struct.unpack("<4sI", f.read(8))
            body = position + 8
            if chunk == b"ds64":
                _, data_size64 = struct.unpack("<QQ", f.read(16))
            elif chunk == b"fmt ":
                fmt = f.read(min(length, 40))
            elif chunk == b"data":
                if fmt is None:
                    raise RecordingError(f"{path}: the data chunk comes before the fmt chunk")
                if large and length == 0xFFFFFFFF and data_size64 is not None:
                    length = data_size64
                length = min(length, size - body)  # a file cut short keeps what it has
                return _wav_samples(path, fmt, body, length)
            position = body + length + (length & 1)
    raise RecordingError(f"{path}: no data chunk")


def _wav_samples(path, fmt, offset, length):
    if len(fmt) < 16:
        raise RecordingError(f"{path}: the fmt chunk is too short")
    tag, channels, rate, _, block, bits = struct.unpack("<HHIIHH", fmt[:16])
    if tag == _EXTENSIBLE and len(fmt) >= 26:
        tag = struct.unpack("<H", fmt[24:26])[0]
    if channels == 0 or rate == 0 or block == 0:
        raise RecordingError(f"{path}: no channels, no rate or no frame size in the fmt chunk")
    types = {(_PCM, 8): "u1", (_PCM, 16): "<i2", (_PCM, 32): "<i4",
             (_FLOAT, 32): "<f4", (_FLOAT, 64): "<f8"}
    count = length // block
    if (tag, bits) == (_PCM, 24):
        raw = np.fromfile(path, dtype=np.uint8, count=count * block, offset=offset)
        raw = raw.reshape(count, channels, 3).astype(np.int32)
        samples = (raw[..., 0] | (raw[..., 1] << 8) | (raw[..., 2] << 16)) << 8 >> 8
        return Recording(samples, float(rate), float(2 ** 23), os.path.basename(path), "WAV")
    dtype = types.get((tag, bits))
    if dtype is None or block != channels * np.dtype(dtype).itemsize:
        raise RecordingError(f"{path}: WAV samples of format {tag} with {bits} bits are not "
                             "supported (PCM 8, 16, 24 or 32 bits, or float 32 or 64 bits)")
    samples = _map(path, dtype, offset, count, channels)
    full_scale = _full_scale(dtype)
    if dtype == "u1":
        full_scale = 128.0
    return Recording(samples, float(rate), full_scale, os.path.basename(path), "WAV")


# -- raw -------------------------------------------------------------------

def read_raw(path, rate, frame=1):
    """16-bit little-endian samples as the card delivers them, `frame`
    channels interleaved; `rate` is the rate of all channels together."""
    if not rate or rate <= 0:
        raise RecordingError(f"{path}: a raw recording needs its sampling rate (--rate)")
    if frame < 1:
        raise RecordingError("the frame length is at least 1")
    count = os.path.getsize(path) // (2 * frame)
    samples = _map(path, "<i2", 0, count, frame)
    return Recording(samples, rate / frame, 32768.0, os.path.basename(path), "raw")


# -- SigMF -----------------------------------------------------------------

_SIGMF_TYPE = re.compile(r"^(r|c)(f32|f64|i32|i16|u32|u16|i8|u8)(_le|_be)?$")


def _sigmf_paths(path):
    for suffix in (".sigmf-meta", ".sigmf-data"):
        if path.endswith(suffix):
            base = path[: -len(suffix)]
            return base + ".sigmf-meta", base + ".sigmf-data"
    return path + ".sigmf-meta", path + ".sigmf-data"


def read_sigmf(path, rate=None):
    """A SigMF recording (X.sigmf-meta beside X.sigmf-data); `rate`, the
    samples per second of all channels together, is used only when the
    metadata has no core:sample_rate."""
    meta_path, data_path = _sigmf_paths(path)
    try:
        with open(meta_path, encoding="utf-8") as f:
            meta = json.load(f)
    except OSError as error:
        raise RecordingError(f"{meta_path}: {error.strerror}") from None
    except ValueError as error:
        raise RecordingError(f"{meta_path}: not JSON ({error})") from None
    glob = meta.get("global") if isinstance(meta, dict) else None
    if not isinstance(glob, dict):
        raise RecordingError(f"{meta_path}: no global object")
    datatype = glob.get("core:datatype")
    match = _SIGMF_TYPE.match(datatype) if isinstance(datatype, str) else None
    if match is None:
        raise RecordingError(f"{meta_path}: core:datatype {datatype!r} is not a SigMF type")
    domain, component, endian = match.groups()
    if domain == "c":
        raise RecordingError(f"{meta_path}: complex samples ({datatype}) are not supported; "
                             "this plots real recordings")
    if (endian is None) != (component in ("i8", "u8")):
        raise RecordingError(f"{meta_path}: core:datatype {datatype!r} is not a SigMF type")
    kind = {"f": "f", "i": "i", "u": "u"}[component[0]]
    dtype = np.dtype(f"{'>' if endian == '_be' else '<'}{kind}{int(component[1:]) // 8}")
    channels = glob.get("core:num_channels", 1)
    if not isinstance(channels, int) or channels < 1:
        raise RecordingError(f"{meta_path}: core:num_channels {channels!r} is not a count")
    if glob.get("core:sample_rate") is not None:
        rate = glob.get("core:sample_rate")
    elif rate:
        rate = rate / channels
    if isinstance(rate, bool) or not isinstance(rate, (int, float)) or not 0 < rate < float("inf"):
        raise RecordingError(f"{meta_path}: no core:sample_rate; give it with --rate")
    dataset = glob.get("core:dataset")
    if isinstance(dataset, str) and dataset:
        # A non-conforming dataset names its file, beside the metadata.
        data_path = os.path.join(os.path.dirname(meta_path), os.path.basename(dataset))
    captures = meta.get("captures") or [{}]
    header = captures[0].get("core:header_bytes", 0) if isinstance(captures[0], dict) else 0
    if any(isinstance(c, dict) and c.get("core:header_bytes", 0) for c in captures[1:]):
        raise RecordingError(f"{meta_path}: header bytes inside the dataset are not supported")
    trailing = glob.get("core:trailing_bytes", 0)
    try:
        size = os.path.getsize(data_path)
    except OSError as error:
        raise RecordingError(f"{data_path}: {error.strerror}") from None
    frame_bytes = channels * dtype.itemsize
    count = max(0, size - header - trailing) // frame_bytes
    samples = _map(data_path, dtype, header, count, channels)
    full_scale = _full_scale(dtype)
    return Recording(samples, float(rate), full_scale, os.path.basename(meta_path), "SigMF")


def read(path, rate=None, frame=None):
    """Reads a recording, its kind told by its name: .wav, .sigmf-meta,
    .sigmf-data (or a SigMF base name, or a raw file with FILE.sigmf-meta
    beside it), anything else raw (which needs `rate`, samples per second of
    all channels, and `frame`, the channels)."""
    lower = path.lower()
    if lower.endswith((".sigmf-meta", ".sigmf-data")):
        return read_sigmf(path, rate=rate)
    if os.path.exists(path + ".sigmf-meta") and (rate is None or not os.path.exists(path)):
        # A SigMF base name, or a raw file whose SigMF metadata lies beside it.
        return read_sigmf(path + ".sigmf-meta", rate=rate)
    if not os.path.exists(path):
        raise RecordingError(f"{path}: no such file")
    if lower.endswith((".wav", ".wave", ".rf64")):
        return read_wav(path)
    return read_raw(path, rate, frame or 1)
