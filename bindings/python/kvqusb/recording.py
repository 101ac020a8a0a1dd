"""Reading recordings: WAV (RIFF, RF64), FLAC, CSV, raw 16-bit samples and
SigMF, each told by its content, not by its name.

Each reader gives a Recording whose samples are a numpy array of shape
(frames, channels), mapped from the file rather than read into memory where
the sample type allows it (WAV, raw, SigMF; FLAC and CSV are decoded into
memory).
"""

import dataclasses
import json
import os
import re
import shutil
import struct
import subprocess

import numpy as np


class RecordingError(ValueError):
    """A file that cannot be read as the recording it claims to be."""


@dataclasses.dataclass
class Recording:
    samples: np.ndarray   # (frames, channels)
    rate: float           # frames per second (the rate of one channel)
    full_scale: float     # the largest magnitude of the sample type
    name: str
    kind: str             # "WAV", "FLAC", "CSV", "raw", "SigMF"
    # The file's calibration, when it has one: {"unit": "V", "scale": [...],
    # "offset": [...]}, one scale and offset per channel (value = code *
    # scale + offset); None: the samples are codes only.
    calibration: dict = None

    def values(self, channel, codes):
        """`codes` of `channel` in the calibration's unit (or unchanged)."""
        if self.calibration is None:
            return codes
        return (np.asarray(codes, dtype=np.float64) * self.calibration["scale"][channel]
                + self.calibration["offset"][channel])

    @property
    def channels(self):
        return self.samples.shape[1]

    @property
    def frames(self):
        return self.samples.shape[0]

    @property
    def duration(self):
        return self.frames / self.rate


def _calibration(value, channels):
    """A calibration object as the tool writes it (JSON text or a dict), or
    None when there is none or it is not one for these channels."""
    if isinstance(value, (bytes, str)):
        try:
            value = json.loads(value.decode("utf-8", "replace") if isinstance(value, bytes)
                               else value)
        except ValueError:
            return None
    if not isinstance(value, dict):
        return None
    unit, scale, offset = value.get("unit"), value.get("scale"), value.get("offset", 0)
    if not isinstance(unit, str) or not unit:
        return None
    def per_channel(v):
        if isinstance(v, (int, float)) and not isinstance(v, bool):
            return [float(v)] * channels
        if (isinstance(v, list) and len(v) >= channels
                and all(isinstance(x, (int, float)) and not isinstance(x, bool) for x in v)):
            return [float(x) for x in v[:channels]]
        return None
    scale, offset = per_channel(scale), per_channel(offset)
    if scale is None or offset is None:
        return None
    return {"unit": unit, "scale": scale, "offset": offset}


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
        calibration_text = None
        data_at = data_length = None
        position = 12
        while position + 8 <= size:
            f.seek(position)
            chunk, length = struct.unpack("<4sI", f.read(8))
            body = position + 8
            if chunk == b"ds64":
                _, data_size64 = struct.unpack("<QQ", f.read(16))
            elif chunk == b"fmt ":
                fmt = f.read(min(length, 40))
            elif chunk == b"LIST":
                info = f.read(min(length, 1 << 16))
                calibration_text = _info_entry(info, b"IKVC")
            elif chunk == b"data":
                if fmt is None:
                    raise RecordingError(f"{path}: the data chunk comes before the fmt chunk")
                if large and length == 0xFFFFFFFF and data_size64 is not None:
                    length = data_size64
                length = min(length, size - body)  # a file cut short keeps what it has
                data_at, data_length = body, length
                if calibration_text is not None or length == 0:
                    break  # nothing to find after it (a header not yet brought up to date)
            position = body + length + (length & 1)
        if data_at is None:
            raise RecordingError(f"{path}: no data chunk")
        rec = _wav_samples(path, fmt, data_at, data_length)
        if calibration_text is not None:
            rec.calibration = _calibration(calibration_text.rstrip(b"\0"), rec.channels)
        return rec


def _info_entry(info, name):
    """The value of entry `name` of a LIST INFO chunk's body, or None."""
    if info[:4] != b"INFO":
        return None
    position = 4
    while position + 8 <= len(info):
        key, length = struct.unpack_from("<4sI", info, position)
        if key == name:
            return info[position + 8:position + 8 + length]
        position += 8 + length + (length & 1)
    return None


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


# -- FLAC ------------------------------------------------------------------

def _flac_comments(path):
    """The Vorbis comments of a FLAC file, as a dict of upper-case names."""
    comments = {}
    with open(path, "rb") as f:
        if f.read(4) != b"fLaC":
            return comments
        while True:
            head = f.read(4)
            if len(head) < 4:
                return comments
            last, kind, length = head[0] & 0x80, head[0] & 0x7F, int.from_bytes(head[1:], "big")
            body = f.read(length)
            if kind == 4 and len(body) == length:
                position = 4 + int.from_bytes(body[:4], "little")  # past the vendor string
                count = int.from_bytes(body[position:position + 4], "little")
                position += 4
                for _ in range(count):
                    size = int.from_bytes(body[position:position + 4], "little")
                    entry = body[position + 4:position + 4 + size].decode("utf-8", "replace")
                    position += 4 + size
                    name, _, value = entry.partition("=")
                    comments[name.upper()] = value
                return comments
            if last:
                return comments


def read_flac(path):
    """A FLAC file, decoded with soundfile (libsndfile) when it is installed,
    else with the flac command."""
    rec = _read_flac_samples(path)
    calibration = _flac_comments(path).get("KVQUSB_CALIBRATION")
    if calibration is not None:
        rec.calibration = _calibration(calibration, rec.channels)
    return rec


def _read_flac_samples(path):
    try:
        import soundfile  # pylint: disable=import-outside-toplevel
    except ImportError:
        soundfile = None
    if soundfile is not None:
        try:
            samples, rate = soundfile.read(path, dtype="int16", always_2d=True)
        except (RuntimeError, soundfile.LibsndfileError) as error:
            raise RecordingError(f"{path}: not a readable FLAC file ({error})") from None
        return Recording(samples, float(rate), 32768.0, os.path.basename(path), "FLAC")
    flac = shutil.which("flac")
    if flac is None:
        raise RecordingError(f"{path}: reading FLAC needs Python's soundfile module or the "
                             "flac command (Debian: python3-soundfile or flac)")
    done = subprocess.run([flac, "--decode", "--stdout", "--silent", "--", path],
                          capture_output=True, check=False)
    if done.returncode != 0 and not done.stdout:
        raise RecordingError(f"{path}: not a readable FLAC file "
                             f"({done.stderr.decode(errors='replace').strip()})")
    return _wav_bytes(path, done.stdout, "FLAC")


def _wav_bytes(path, data, kind):
    """The samples of a WAV file held in memory (what flac decodes to)."""
    if len(data) < 12 or data[8:12] != b"WAVE":
        raise RecordingError(f"{path}: the decoder gave no WAV data")
    position = 12
    fmt = None
    while position + 8 <= len(data):
        chunk, length = struct.unpack_from("<4sI", data, position)
        body = position + 8
        if chunk == b"fmt ":
            fmt = data[body:body + min(length, 40)]
        elif chunk == b"data":
            if fmt is None or len(fmt) < 16:
                break
            _, channels, rate, _, block, bits = struct.unpack("<HHIIHH", fmt[:16])
            if bits != 16 or channels == 0 or block != 2 * channels:
                raise RecordingError(f"{path}: {bits}-bit FLAC samples are not supported")
            length = min(length, len(data) - body) // block * block
            samples = np.frombuffer(data, dtype="<i2", count=length // 2, offset=body)
            return Recording(samples.reshape(-1, channels), float(rate), 32768.0,
                             os.path.basename(path), kind)
        position = body + length + (length & 1)
    raise RecordingError(f"{path}: the decoder gave no samples")


# -- CSV -------------------------------------------------------------------

def read_csv(path, rate):
    """The tool's CSV: a header line ("index,ch1,ch2,..." and, with a
    calibration, columns in its unit), then one line per frame. `rate` is the
    samples per second of all channels together, as for raw; the file does
    not say it."""
    with open(path, encoding="utf-8", errors="replace") as f:
        header = f.readline().strip().split(",")
        columns = [i for i, name in enumerate(header) if re.fullmatch(r"ch\d+", name)]
        # Columns in the calibration's unit (ch1_V...) say it; the codes are
        # what is read, the unit's values follow from them.
        units = [re.fullmatch(r"ch(\d+)_(.+)", name) for name in header]
        unit_columns = [i for i, m in enumerate(units) if m]
        if not columns:
            raise RecordingError(f"{path}: a CSV file without ch1, ch2... columns")
        if not rate or rate <= 0:
            raise RecordingError(f"{path}: a CSV recording needs its sampling rate (--rate)")
        try:
            table = np.loadtxt(f, delimiter=",", usecols=columns, dtype=np.int32, ndmin=2)
        except ValueError as error:
            raise RecordingError(f"{path}: a line that is no row of samples ({error})") from None
    samples = table.astype(np.int16) if table.size else np.zeros((0, len(columns)), np.int16)
    rec = Recording(samples, rate / len(columns), 32768.0, os.path.basename(path), "CSV")
    if len(unit_columns) == len(columns) and rec.frames >= 1:
        rec.calibration = _csv_calibration(path, columns, unit_columns, units, samples)
    return rec


def _csv_calibration(path, columns, unit_columns, units, samples):
    """The scale and offset behind a CSV's unit columns, from two rows whose
    codes differ (or one, as an offset), so the plot draws what the file says."""
    values = np.loadtxt(path, delimiter=",", usecols=unit_columns, skiprows=1, ndmin=2,
                        max_rows=min(len(samples), 1 << 16))
    scale, offset = [], []
    for c in range(len(columns)):
        codes = samples[: len(values), c].astype(np.float64)
        v = values[:, c]
        other = np.nonzero(codes != codes[0])[0]
        if len(other):
            k = other[0]
            s = (v[k] - v[0]) / (codes[k] - codes[0])
        else:
            s = 1.0 if codes[0] == 0 else v[0] / codes[0]
        scale.append(float(s))
        offset.append(float(v[0] - s * codes[0]))
    return {"unit": units[unit_columns[0]].group(2), "scale": scale, "offset": offset}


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
    if os.path.isfile(path) and not os.path.exists(path + ".sigmf-meta"):
        # Metadata under another name (told by its content): the dataset is
        # named by core:dataset, or is the same name with .sigmf-data.
        return path, os.path.splitext(path)[0] + ".sigmf-data"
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
    rec = Recording(samples, float(rate), full_scale, os.path.basename(meta_path), "SigMF")
    if "kvqusb:calibration" in glob:
        rec.calibration = _calibration(glob["kvqusb:calibration"], channels)
    return rec


def kind_of(path):
    """What the file at `path` holds, told by its first bytes: "WAV" (RIFF,
    RF64, BW64), "FLAC", "SigMF" (its JSON metadata), "CSV" (the tool's
    header line) or "raw" (anything else)."""
    with open(path, "rb") as f:
        head = f.read(64)
    if head[:4] in (b"RIFF", b"RF64", b"BW64"):
        return "WAV"
    if head[:4] == b"fLaC":
        return "FLAC"
    text = head.lstrip()
    if text.startswith(b"{") and b'"global"' in _first_bytes(path, 1 << 16):
        return "SigMF"
    if text.startswith(b"index,ch"):
        return "CSV"
    return "raw"


def _first_bytes(path, count):
    with open(path, "rb") as f:
        return f.read(count)


def read(path, rate=None, frame=None):
    """Reads a recording, its kind told by its content: WAV or RF64, FLAC,
    the tool's CSV, SigMF (X.sigmf-meta, X.sigmf-data, the base name X, or a
    raw file with X.sigmf-meta beside it), anything else raw. Raw and CSV
    need `rate`, the samples per second of all channels together; raw also
    `frame`, the channels."""
    lower = path.lower()
    if lower.endswith((".sigmf-meta", ".sigmf-data")):
        return read_sigmf(path, rate=rate)  # SigMF's files are named so
    if os.path.exists(path + ".sigmf-meta") and (rate is None or not os.path.exists(path)):
        # A SigMF base name, or a raw file whose SigMF metadata lies beside it.
        return read_sigmf(path + ".sigmf-meta", rate=rate)
    if not os.path.exists(path):
        raise RecordingError(f"{path}: no such file")
    if os.path.isdir(path):
        raise RecordingError(f"{path}: a directory, not a recording")
    kind = kind_of(path)
    if kind == "WAV":
        return read_wav(path)
    if kind == "FLAC":
        return read_flac(path)
    if kind == "SigMF":
        return read_sigmf(path, rate=rate)
    if kind == "CSV":
        return read_csv(path, rate)
    if lower.endswith((".wav", ".wave", ".rf64", ".flac")):
        raise RecordingError(f"{path}: not a {lower.rsplit('.', 1)[1].upper()} file "
                             "(its content says otherwise)")
    return read_raw(path, rate, frame or 1)
