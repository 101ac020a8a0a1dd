"""Draws a recording: its waveform per channel and its spectrum.

    python3 -m kvqusb.plot RECORDING -o picture.png
    python3 -m kvqusb.plot capture.raw --rate 44100 --frame 2 -o picture.png
    python3 -m kvqusb.plot --live --seconds 2 -o picture.png

RECORDING is any file the tool writes, told by its content rather than its
name: WAV or RF64, FLAC, CSV (with --rate, the samples per second of all
channels together), a SigMF recording (.sigmf-meta, .sigmf-data or their base
name), or raw 16-bit little-endian samples (with --rate and --frame, the
channels). --live records from the card instead (the card's defaults, or
--rate and --frame).

The waveform is drawn against seconds in the file's unit when it carries a
calibration (the tool's --scale/--offset/--unit: SigMF's kvqusb:calibration,
WAV's IKVC entry, FLAC's KVQUSB_CALIBRATION tag, CSV's chN_UNIT columns),
else in sample codes; where a channel has
more samples than the plot has pixel columns, each column shows the minimum
and maximum of its samples, so no peak is lost. The spectrum is the average
power of Hann-windowed FFTs spread over the recording, in dB relative to the
sample type's full scale, against hertz.
"""

import argparse
import os
import sys

import numpy as np

from . import recording as recordings

# Samples read at once when a long recording is reduced to its envelope.
_CHUNK = 1 << 22
# FFT segments averaged for the spectrum, spread over the recording.
_SEGMENTS = 64


def envelope(samples, columns):
    """Reduces (frames, channels) samples to at most `columns` bins: returns
    (starts, minima, maxima), starts being the first frame of each bin and
    minima and maxima arrays of shape (bins, channels). Reads the samples
    chunk by chunk, so a mapped file is never loaded whole."""
    frames = samples.shape[0]
    if frames == 0:
        raise ValueError("the recording holds no samples")
    columns = max(1, int(columns))
    per_bin = -(-frames // columns)  # ceiling
    bins = -(-frames // per_bin)
    minima = np.empty((bins, samples.shape[1]), dtype=samples.dtype)
    maxima = np.empty_like(minima)
    bins_per_chunk = max(1, _CHUNK // per_bin)
    for first_bin in range(0, bins, bins_per_chunk):
        last_bin = min(bins, first_bin + bins_per_chunk)
        start, stop = first_bin * per_bin, min(frames, last_bin * per_bin)
        chunk = np.asarray(samples[start:stop])
        whole = (stop - start) // per_bin
        if whole:
            shaped = chunk[: whole * per_bin].reshape(whole, per_bin, -1)
            minima[first_bin:first_bin + whole] = shaped.min(axis=1)
            maxima[first_bin:first_bin + whole] = shaped.max(axis=1)
        if first_bin + whole < last_bin:  # the recording's last, shorter bin
            rest = chunk[whole * per_bin:]
            minima[first_bin + whole] = rest.min(axis=0)
            maxima[first_bin + whole] = rest.max(axis=0)
    starts = np.arange(bins) * per_bin
    return starts, minima, maxima


def spectrum(samples, rate, full_scale, size=8192):
    """Average power spectrum of each channel: (frequencies in Hz, levels in
    dB relative to a full-scale sine) with levels of shape (bins, channels)."""
    frames = samples.shape[0]
    if frames < 2:
        raise ValueError("the spectrum needs at least two samples")
    size = min(int(size), frames)
    size = 1 << (size.bit_length() - 1)  # a power of two
    window = np.hanning(size)
    scale = (window.sum() / 2) ** 2 * full_scale ** 2
    segments = min(_SEGMENTS, frames // size)
    starts = np.linspace(0, frames - size, segments).astype(np.int64)
    power = np.zeros((size // 2 + 1, samples.shape[1]))
    for start in starts:
        segment = np.asarray(samples[start:start + size], dtype=np.float64)
        segment = segment - segment.mean(axis=0)
        power += np.abs(np.fft.rfft(segment * window[:, None], axis=0)) ** 2
    power /= len(starts) * scale
    levels = 10 * np.log10(np.maximum(power, 1e-20))
    return np.fft.rfftfreq(size, 1 / rate), levels


def draw(rec, output, width=1200, height=800, dpi=100, title=None, fft_size=8192):
    """Writes the picture of Recording `rec` to `output` (PNG), `width` by
    `height` pixels."""
    # The Agg canvas straight, without pyplot: no display and no global state.
    from matplotlib.figure import Figure  # pylint: disable=import-outside-toplevel
    from matplotlib.backends.backend_agg import FigureCanvasAgg  # pylint: disable=import-outside-toplevel

    if rec.frames == 0:
        raise recordings.RecordingError(f"{rec.name}: the recording holds no samples")
    figure = Figure(figsize=(width / dpi, height / dpi), dpi=dpi)
    FigureCanvasAgg(figure)
    channels = rec.channels
    grid = figure.add_gridspec(channels + 1, 1, height_ratios=[1] * channels + [1.2])
    columns = int(width * 0.9)
    starts, minima, maxima = envelope(rec.samples, columns)
    per_bin = starts[1] - starts[0] if len(starts) > 1 else 1
    wave_axes = []
    for channel in range(channels):
        axes = figure.add_subplot(grid[channel], sharex=wave_axes[0] if wave_axes else None)
        wave_axes.append(axes)
        if per_bin == 1:
            time = np.arange(rec.frames) / rec.rate
            axes.plot(time, rec.values(channel, np.asarray(rec.samples[:, channel])),
                      linewidth=0.8, color="C0")
        else:
            edges = np.append(starts, rec.frames) / rec.rate
            low = rec.values(channel, np.append(minima[:, channel], minima[-1, channel]))
            high = rec.values(channel, np.append(maxima[:, channel], maxima[-1, channel]))
            # A negative scale turns the least code into the greatest value.
            low, high = np.minimum(low, high), np.maximum(low, high)
            axes.fill_between(edges, low, high, step="post", color="C0", linewidth=0.6)
        unit = rec.calibration["unit"] if rec.calibration else None
        axes.set_ylabel(f"ch {channel + 1}\n{unit}" if unit else f"ch {channel + 1}\nsample code")
        axes.grid(True, alpha=0.3)
        axes.set_xlim(0, rec.frames / rec.rate)
        if channel < channels - 1:
            axes.tick_params(labelbottom=False)
    wave_axes[-1].set_xlabel("time (s)")

    spectrum_axes = figure.add_subplot(grid[channels])
    if rec.frames >= 2:
        frequencies, levels = spectrum(rec.samples, rec.rate, rec.full_scale, fft_size)
        for channel in range(channels):
            spectrum_axes.plot(frequencies, levels[:, channel], linewidth=0.8,
                               label=f"ch {channel + 1}")
        spectrum_axes.set_xlim(0, rec.rate / 2)
        if channels > 1:
            spectrum_axes.legend(loc="upper right", fontsize="small")
    spectrum_axes.set_xlabel("frequency (Hz)")
    spectrum_axes.set_ylabel("level (dB full scale)")
    spectrum_axes.grid(True, alpha=0.3)

    heading = title or rec.name
    figure.suptitle(f"{heading}: {rec.kind}, {channels} channel{'s' if channels > 1 else ''} "
                    f"at {rec.rate:g} Hz, {rec.duration:.4g} s")
    figure.tight_layout()
    figure.savefig(output, dpi=dpi, format="png")


def _size(text):
    try:
        width, height = (int(part) for part in text.lower().split("x"))
    except ValueError:
        raise argparse.ArgumentTypeError(f"the size is WIDTHxHEIGHT in pixels, not {text!r}")
    if not (100 <= width <= 10000 and 100 <= height <= 10000):
        raise argparse.ArgumentTypeError("width and height are 100 to 10000 pixels")
    return width, height


def _positive(kind):
    def parse(text):
        try:
            value = kind(text)
        except ValueError:
            raise argparse.ArgumentTypeError(f"not a number: {text!r}")
        if not value > 0 or value == float("inf"):
            raise argparse.ArgumentTypeError(f"must be above 0, not {text!r}")
        return value
    return parse


def _parser():
    parser = argparse.ArgumentParser(
        prog="python3 -m kvqusb.plot",
        description="Draws a recording (WAV, FLAC, CSV, SigMF or raw, told by its content), "
                    "or a few seconds recorded from the card, as its waveform per channel and "
                    "its spectrum.")
    parser.add_argument("recording", nargs="?", help="the WAV, FLAC, CSV, SigMF or raw file")
    parser.add_argument("-o", "--output", required=True, help="the PNG to write")
    parser.add_argument("--rate", type=_positive(float),
                        help="raw and CSV: samples per second, all channels together; "
                             "--live: the rate to program")
    parser.add_argument("--frame", type=int, choices=[1, 2, 4],
                        help="raw: channels per frame (default 1); --live: the frame to program")
    parser.add_argument("--live", action="store_true", help="record from the card and draw that")
    parser.add_argument("--seconds", type=_positive(float), default=2.0,
                        help="--live: seconds to record (default 2)")
    parser.add_argument("--size", type=_size, default=(1200, 800),
                        help="WIDTHxHEIGHT of the picture in pixels (default 1200x800)")
    parser.add_argument("--dpi", type=_positive(int), default=100)
    parser.add_argument("--fft", type=_positive(int), default=8192,
                        help="FFT length of the spectrum (default 8192)")
    parser.add_argument("--title", help="the picture's title (default: the file's name)")
    return parser


def _live(args):
    from . import _card  # pylint: disable=import-outside-toplevel
    with _card.open() as card:
        parameters = card.configure(rate=args.rate, frame=args.frame)
        frames = max(2, int(round(args.seconds * parameters.channel_rate)))
        samples = card.read(samples=frames * parameters.frame)
        info = card.info
    name = f"V{info.generation}.x card, serial {info.serial}"
    return recordings.Recording(samples, parameters.channel_rate, 32768.0, name, "live")


def main(argv=None):
    parser = _parser()
    args = parser.parse_args(argv)
    if args.live == (args.recording is not None):
        parser.error("give either RECORDING or --live")
    from . import _errors, _library  # pylint: disable=import-outside-toplevel
    try:
        if args.live:
            rec = _live(args)
        else:
            rec = recordings.read(args.recording, rate=args.rate, frame=args.frame)
        width, height = args.size
        draw(rec, args.output, width, height, args.dpi, args.title, args.fft)
    except (recordings.RecordingError, _errors.Error, _library.LibraryNotFound) as error:
        print(f"kvqusb.plot: {error}", file=sys.stderr)
        return 1
    except OSError as error:
        print(f"kvqusb.plot: {error.filename or args.output}: {error.strerror}", file=sys.stderr)
        return 1
    print(f"{args.output}: {rec.kind}, {rec.channels} channel{'s' if rec.channels > 1 else ''}, "
          f"{rec.frames} frames at {rec.rate:g} Hz ({rec.duration:.4g} s)")
    return 0


if __name__ == "__main__":
    sys.exit(main())
