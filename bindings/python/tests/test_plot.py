"""python3 -m kvqusb.plot: reading WAV, raw and SigMF recordings, the
envelope and the spectrum, and the picture."""

import json
import os
import struct
import subprocess
import sys
import wave

import numpy as np
import pytest

from kvqusb import plot, recording

RATE = 8000


def tone(frames, channels, frequency=1000.0, amplitude=0.5):
    t = np.arange(frames) / RATE
    columns = [amplitude * 32767 * np.sin(2 * np.pi * frequency * (c + 1) * t)
               for c in range(channels)]
    return np.round(np.stack(columns, axis=1)).astype(np.int16)


def write_wav(path, samples):
    with wave.open(str(path), "wb") as w:
        w.setnchannels(samples.shape[1])
        w.setsampwidth(2)
        w.setframerate(RATE)
        w.writeframes(samples.astype("<i2").tobytes())


def write_raw(path, samples):
    path.write_bytes(samples.astype("<i2").tobytes())


def write_sigmf(base, samples, datatype="ri16_le", dtype="<i2", **extra):
    meta = {"global": {"core:datatype": datatype, "core:version": "1.0.0",
                       "core:sample_rate": RATE, "core:num_channels": samples.shape[1],
                       **extra},
            "captures": [{"core:sample_start": 0}], "annotations": []}
    pathlib_base = str(base)
    with open(pathlib_base + ".sigmf-meta", "w", encoding="utf-8") as f:
        json.dump(meta, f)
    with open(pathlib_base + ".sigmf-data", "wb") as f:
        f.write(samples.astype(dtype).tobytes())


def write_flac(path, samples):
    soundfile = pytest.importorskip("soundfile")
    soundfile.write(str(path), samples, RATE, subtype="PCM_16", format="FLAC")


def write_csv(path, samples):
    lines = ["index," + ",".join(f"ch{c + 1}" for c in range(samples.shape[1]))]
    lines += [",".join(str(v) for v in (i, *row)) for i, row in enumerate(samples)]
    path.write_text("\n".join(lines) + "\n")


# How each format is written and the name and options that read it back.
FORMATS = [
    ("wav", lambda d, x: write_wav(d / "a.wav", x), "a.wav", {}),
    ("flac", lambda d, x: write_flac(d / "a.flac", x), "a.flac", {}),
    ("csv", lambda d, x: write_csv(d / "a.csv", x), "a.csv", "rate"),
    # Told by content, whatever the name says.
    ("wav named raw", lambda d, x: write_wav(d / "a.raw", x), "a.raw", {}),
    ("flac named dat", lambda d, x: write_flac(d / "a.dat", x), "a.dat", {}),
    ("csv named txt", lambda d, x: write_csv(d / "a.txt", x), "a.txt", "rate"),
    ("raw", lambda d, x: write_raw(d / "a.raw", x), "a.raw", "rate"),
    ("sigmf meta", lambda d, x: write_sigmf(d / "a", x), "a.sigmf-meta", {}),
    ("sigmf data", lambda d, x: write_sigmf(d / "a", x), "a.sigmf-data", {}),
    ("sigmf base", lambda d, x: write_sigmf(d / "a", x), "a", {}),
    ("sigmf big-endian", lambda d, x: write_sigmf(d / "a", x, "ri16_be", ">i2"),
     "a.sigmf-meta", {}),
    ("sigmf float", lambda d, x: write_sigmf(d / "a", x / 32768.0, "rf32_le", "<f4"),
     "a.sigmf-meta", {}),
]


@pytest.mark.parametrize("channels", [1, 2])
@pytest.mark.parametrize("kind, write, name, options", FORMATS, ids=[f[0] for f in FORMATS])
def test_formats_read_back_the_samples(tmp_path, kind, write, name, options, channels):
    samples = tone(1000, channels)
    write(tmp_path, samples)
    if options == "rate":
        options = dict(rate=RATE * channels, frame=channels)
    rec = recording.read(str(tmp_path / name), **options)
    assert rec.rate == RATE and rec.channels == channels and rec.frames == 1000
    scaled = np.asarray(rec.samples) * (32768.0 / rec.full_scale)
    np.testing.assert_allclose(scaled, samples, atol=1e-3)


def test_rf64_and_extensible_wav(tmp_path):
    samples = tone(500, 2)
    data = samples.astype("<i2").tobytes()
    fmt = struct.pack("<HHIIHHHHIH14s", 0xFFFE, 2, RATE, RATE * 4, 4, 16, 22, 16, 3, 1,
                      b"\x00\x00\x00\x00\x10\x00\x80\x00\x00\xaa\x00\x38\x9b\x71")
    ds64 = struct.pack("<QQQI", 0, len(data), 500, 0)
    body = (b"WAVE" + b"ds64" + struct.pack("<I", len(ds64)) + ds64 + b"fmt " +
            struct.pack("<I", len(fmt)) + fmt + b"data" + struct.pack("<I", 0xFFFFFFFF) + data)
    path = tmp_path / "a.wav"
    path.write_bytes(b"RF64" + struct.pack("<I", 0xFFFFFFFF) + body)
    rec = recording.read(str(path))
    np.testing.assert_array_equal(rec.samples, samples)


def test_the_tools_wav_reads_back(tool, tmp_path):
    path = tmp_path / "c.wav"
    tool("gen=1,signal=counter,pace=free", "record", "-o", str(path), "--rate", "44100",
         "--frame", "2", "--samples", "10000", "-q")
    rec = recording.read(str(path))
    assert (rec.channels, rec.frames, rec.rate) == (2, 5000, 22026)
    counter = np.asarray(rec.samples).reshape(-1).view(np.uint16)
    np.testing.assert_array_equal(counter, np.arange(10000))


@pytest.mark.parametrize("output, kind, rate", [
    ("c.flac", "FLAC", None),
    ("c.csv", "CSV", 44100),
    ("c.bin", "raw", 44100),
])
def test_the_tools_flac_csv_and_raw_read_back(tool, tmp_path, output, kind, rate):
    path = tmp_path / output
    tool("gen=1,signal=counter,pace=free", "record", "-o", str(path), "--rate", "44100",
         "--frame", "2", "--samples", "10000", "-q",
         *(["--format", "raw"] if kind == "raw" else []))
    rec = recording.read(str(path), rate=rate, frame=2)
    assert rec.kind == kind and (rec.channels, rec.frames) == (2, 5000)
    counter = np.asarray(rec.samples).reshape(-1).view(np.uint16)
    np.testing.assert_array_equal(counter, np.arange(10000))


@pytest.mark.parametrize("output, options, name", [
    ("v.wav", [], "v.wav"),
    ("v.flac", [], "v.flac"),
    ("v.csv", [], "v.csv"),
    ("v.sigmf-data", [], "v.sigmf-meta"),
    ("v.raw", ["--meta"], "v.raw"),   # the metadata beside it says so
])
def test_volts_when_the_file_says_so(tool, tmp_path, output, options, name):
    tool("gen=1,signal=counter,pace=free", "record", "-o", str(tmp_path / output), *options,
         "--rate", "44100", "--frame", "2", "--samples", "2000", "--scale", "0.001,-0.002",
         "--offset", "0.5,0", "--unit", "mV", "-q")
    # (CSV needs its rate; the raw file's metadata beside it has it.)
    rec = recording.read(str(tmp_path / name), rate=44100 if name.endswith(".csv") else None)
    assert rec.calibration is not None, rec
    assert rec.calibration["unit"] == "mV"
    np.testing.assert_allclose(rec.calibration["scale"], [0.001, -0.002], rtol=1e-9)
    np.testing.assert_allclose(rec.calibration["offset"], [0.5, 0.0], atol=1e-9)
    codes = np.asarray(rec.samples[:, 1], dtype=np.float64)
    np.testing.assert_allclose(rec.values(1, codes), codes * -0.002)


def test_the_plot_labels_the_unit_and_codes_without_one(tmp_path, tool, capsys):
    tool("gen=1,signal=sine,pace=free", "record", "-o", str(tmp_path / "v.wav"), "--rate",
         "44100", "--samples", "4000", "--scale", "0.0003", "--unit", "V", "-q")
    tool("gen=1,signal=sine,pace=free", "record", "-o", str(tmp_path / "c.wav"), "--rate",
         "44100", "--samples", "4000", "-q")
    labels = {}
    import matplotlib.figure  # pylint: disable=import-outside-toplevel
    original = matplotlib.figure.Figure.savefig

    def keep_labels(figure, *args, **kwargs):
        labels[len(labels)] = [a.get_ylabel() for a in figure.axes]
        return original(figure, *args, **kwargs)

    matplotlib.figure.Figure.savefig = keep_labels
    try:
        assert plot.main([str(tmp_path / "v.wav"), "-o", str(tmp_path / "v.png")]) == 0
        assert plot.main([str(tmp_path / "c.wav"), "-o", str(tmp_path / "c.png")]) == 0
    finally:
        matplotlib.figure.Figure.savefig = original
    assert labels[0][0] == "ch 1\nV"
    assert labels[1][0] == "ch 1\nsample code"


def test_flac_without_soundfile_is_decoded_by_the_flac_command(tmp_path, monkeypatch):
    samples = tone(1000, 2)
    write_flac(tmp_path / "a.flac", samples)
    monkeypatch.setitem(sys.modules, "soundfile", None)  # import soundfile fails
    rec = recording.read(str(tmp_path / "a.flac"))
    assert rec.kind == "FLAC" and rec.rate == RATE
    np.testing.assert_array_equal(rec.samples, samples)


@pytest.mark.parametrize("output, options, name", [
    ("c.sigmf-data", [], "c.sigmf-meta"),
    ("c.sigmf-data", [], "c"),
    ("c.raw", ["--meta"], "c.raw.sigmf-meta"),   # the metadata names the raw file
    ("c.raw", ["--meta"], "c.raw"),
])
def test_the_tools_sigmf_reads_back(tool, tmp_path, output, options, name):
    tool("gen=1,signal=counter,pace=free", "record", "-o", str(tmp_path / output), *options,
         "--rate", "44100", "--frame", "2", "--samples", "10000", "-q")
    rec = recording.read(str(tmp_path / name))
    assert rec.kind == "SigMF"
    assert (rec.channels, rec.frames) == (2, 5000)
    assert rec.rate == pytest.approx(10e6 / 227 / 2, rel=1e-12)
    counter = np.asarray(rec.samples).reshape(-1).view(np.uint16)
    np.testing.assert_array_equal(counter, np.arange(10000))


@pytest.mark.parametrize("setup, name, options, message", [
    (lambda d: write_raw(d / "a.raw", tone(10, 1)), "a.raw", {}, "--rate"),
    (lambda d: None, "missing.wav", {}, "no such file"),
    (lambda d: (d / "a.wav").write_bytes(b"RIFF\0\0\0\0AVI "), "a.wav", {}, "not a WAV"),
    (lambda d: (d / "a.wav").write_bytes(b"\x01\x02" * 50), "a.wav", {}, "not a WAV"),
    (lambda d: (d / "a.flac").write_bytes(b"fLaC" + b"\0" * 60), "a.flac", {}, "FLAC"),
    (lambda d: write_csv(d / "a.csv", tone(10, 1)), "a.csv", {}, "--rate"),
    (lambda d: (d / "a.csv").write_text("index,ch1\n0,1\n1,x\n"), "a.csv", {"rate": 8000},
     "no row of samples"),
    (lambda d: write_sigmf(d / "a", tone(10, 1), "cf32_le", "<f4"), "a.sigmf-meta", {},
     "complex"),
    (lambda d: write_sigmf(d / "a", tone(10, 1), "ri16", "<i2"), "a.sigmf-meta", {},
     "not a SigMF type"),
    (lambda d: (d / "a.sigmf-meta").write_text("{"), "a.sigmf-meta", {}, "not JSON"),
    (lambda d: write_sigmf(d / "a", tone(10, 1), **{"core:sample_rate": None}), "a.sigmf-meta",
     {}, "core:sample_rate"),
])
def test_unreadable_recordings_are_clear_errors(tmp_path, setup, name, options, message):
    setup(tmp_path)
    with pytest.raises(recording.RecordingError, match=message):
        recording.read(str(tmp_path / name), **options)


def test_the_envelope_keeps_a_lone_peak(monkeypatch):
    monkeypatch.setattr(plot, "_CHUNK", 1000)  # several chunks, one bin larger than a chunk
    samples = np.zeros((1_000_003, 2), dtype=np.int16)
    samples[777_777, 0] = 32767
    samples[999_999, 1] = -32768
    starts, low, high = plot.envelope(samples, 700)
    assert len(starts) <= 700 and starts[0] == 0
    peak = np.searchsorted(starts, 777_777, side="right") - 1
    assert high[peak, 0] == 32767 and np.count_nonzero(high[:, 0]) == 1
    assert low[-1, 1] == -32768 and np.count_nonzero(low[:, 1]) == 1
    assert low[:, 0].min() == 0


def test_the_spectrum_finds_the_tone_at_its_level():
    samples = tone(RATE, 2, frequency=1000, amplitude=0.5)  # ch 2 at 2000 Hz
    frequencies, levels = plot.spectrum(samples, RATE, 32768.0, size=1024)
    for channel, frequency in enumerate((1000, 2000)):
        peak = np.argmax(levels[:, channel])
        assert abs(frequencies[peak] - frequency) <= RATE / 1024
        assert abs(levels[peak, channel] - 20 * np.log10(0.5)) < 1.0
        far = np.abs(frequencies - frequency) > 200
        assert levels[far, channel].max() < -60


def png_size(path):
    head = path.read_bytes()[:24]
    assert head[:8] == b"\x89PNG\r\n\x1a\n"
    return struct.unpack(">II", head[16:24])


def assert_not_blank(path):
    import matplotlib.image  # pylint: disable=import-outside-toplevel
    pixels = matplotlib.image.imread(str(path))[..., :3]
    blue = (pixels[..., 2] > 0.5) & (pixels[..., 0] < 0.3)  # the waveform's colour
    assert blue.mean() > 0.01, "no waveform drawn"


@pytest.mark.parametrize("size", [(640, 480), (1200, 800)])
def test_the_command_draws_a_png_of_the_asked_size(tmp_path, size, capsys):
    write_wav(tmp_path / "a.wav", tone(RATE * 3, 2))
    out = tmp_path / "a.png"
    assert plot.main([str(tmp_path / "a.wav"), "-o", str(out), "--size", "%dx%d" % size]) == 0
    assert png_size(out) == size
    assert_not_blank(out)
    assert "2 channels, 24000 frames at 8000 Hz" in capsys.readouterr().out


def test_live_draws_a_recording_from_the_card(simulate, tmp_path):
    simulate("gen=1,signal=square,tone=1000,pace=free")
    out = tmp_path / "live.png"
    assert plot.main(["--live", "--rate", "100000", "--frame", "2", "--seconds", "0.05",
                      "-o", str(out), "--size", "800x600"]) == 0
    assert png_size(out) == (800, 600)
    assert_not_blank(out)


@pytest.mark.parametrize("args, status, message", [
    (["missing.wav", "-o", "x.png"], 1, "no such file"),
    (["a.raw", "-o", "x.png"], 1, "--rate"),
    (["-o", "x.png"], 2, "either RECORDING or --live"),
    (["a.raw", "--live", "-o", "x.png"], 2, "either RECORDING or --live"),
    (["a.raw", "--rate", "0", "-o", "x.png"], 2, "above 0"),
    (["a.raw", "--size", "10x10", "-o", "x.png"], 2, "100 to 10000"),
])
def test_command_errors(tmp_path, monkeypatch, capsys, args, status, message):
    monkeypatch.chdir(tmp_path)
    write_raw(tmp_path / "a.raw", tone(100, 1))
    if status == 2:
        with pytest.raises(SystemExit) as caught:
            plot.main(args)
        code = caught.value.code
    else:
        code = plot.main(args)
    assert code == status
    assert message in capsys.readouterr().err
    assert not (tmp_path / "x.png").exists()


def test_live_without_a_card_is_a_clear_error(simulate, tmp_path, capsys):
    simulate("gen=3")
    assert plot.main(["--live", "-o", str(tmp_path / "x.png")]) == 1
    assert "KVQ USB A/D card not connected! (code 1, ResNotConnected)" in capsys.readouterr().err


def test_runs_as_a_module_with_the_agg_backend(tmp_path):
    write_raw(tmp_path / "a.raw", tone(2000, 1))
    env = dict(os.environ, MPLBACKEND="", DISPLAY="")
    done = subprocess.run([sys.executable, "-m", "kvqusb.plot", str(tmp_path / "a.raw"),
                           "--rate", "8000", "-o", str(tmp_path / "a.png")],
                          env=env, capture_output=True, text=True, timeout=120, check=False)
    assert done.returncode == 0, done.stderr
    assert png_size(tmp_path / "a.png") == (1200, 800)
