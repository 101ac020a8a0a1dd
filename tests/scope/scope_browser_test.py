"""kvqusb scope in a real browser: headless Chromium opens the page served by
the scope on the simulated card (V1.x, 100 kHz, two channels, a 1 kHz sine,
a ring of two buffers) and checks what it shows.

    scope_browser_test.py KVQUSB_TOOL [--screenshot PNG]
"""
import argparse
import io
import json
import os
import shutil
import signal
import struct
import sys
import tempfile
import time
import unittest
import wave

from PIL import Image

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from scope_support import Browser, ScopeProcess, find_chromium  # noqa: E402

TOOL = None
SCREENSHOT = None
TONE = 1000.0
SERIAL = 4242
RATE = 100000.0
TRACE_COLOUR = (0xff, 0xd4, 0x00)  # channel 1
SECOND_COLOUR = (0x00, 0xd0, 0xff)  # channel 2


def colour_pixels(png, rect, colour, tolerance=40):
    """Pixels within `rect` (x, y, width, height) near `colour`."""
    image = Image.open(io.BytesIO(png)).convert("RGB")
    x, y, w, h = (int(round(v)) for v in rect)
    box = image.crop((x, y, x + w, y + h))
    return sum(1 for p in box.getdata()
               if all(abs(p[i] - colour[i]) <= tolerance for i in range(3)))


def rect_of(browser, element_id):
    return browser.evaluate(
        "(() => { const r = document.getElementById('%s').getBoundingClientRect();"
        " return [r.x, r.y, r.width, r.height]; })()" % element_id)


class ScopePage(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        chromium = find_chromium()
        if chromium is None:
            raise unittest.SkipTest("no chromium on PATH (or KVQUSB_CHROMIUM)")
        cls.scope = ScopeProcess(
            TOOL, "gen=1,signal=sine,tone=%g,serial=%d,ring=2" % (TONE, SERIAL),
            "--rate", "%g" % RATE, "--frame", "2")
        try:
            cls.browser = Browser(chromium)
            cls.browser.navigate(cls.scope.url)
            cls.browser.wait_for("window.kvqScope && window.kvqScope.redraws > 3", timeout=20)
        except Exception:
            cls.scope.stop()
            raise

    @classmethod
    def tearDownClass(cls):
        cls.browser.close()
        status, out, err = cls.scope.stop()
        if status != 0:
            raise AssertionError("the scope ended with %d: %s %s" % (status, out, err))

    def value(self, element_id):
        text = self.browser.evaluate("document.getElementById('%s').dataset.value" % element_id)
        return float(text) if text not in (None, "") else None

    def test_shows_the_card_and_its_rates(self):
        self.assertEqual(self.value("serial"), SERIAL)
        self.assertEqual(self.value("rate"), RATE)
        self.assertEqual(self.value("channel-rate"), RATE / 2)
        self.assertIn("100 kS/s", self.browser.evaluate("document.getElementById('rate').textContent"))
        self.assertIn(str(SERIAL), self.browser.evaluate("document.getElementById('card').textContent"))

    def test_measures_the_tone_and_finds_its_spectral_peak(self):
        frequency = self.browser.wait_for("document.getElementById('freq-0').dataset.value")
        self.assertAlmostEqual(float(frequency), TONE, delta=TONE * 0.01)
        spectrum = self.browser.evaluate(
            "(() => { const s = kvqScope.frame.spectrum; const c = s.channels[0];"
            " const top = c.db.indexOf(Math.max(...c.db));"
            " return {bin: c.peak_bin, bin_hz: s.bin_hz, bins: s.bins, columns: c.db.length,"
            " top: top, peak_hz: c.peak_hz}; })()")
        tone_bin = round(TONE / spectrum["bin_hz"])
        self.assertLessEqual(abs(spectrum["bin"] - tone_bin), 1, spectrum)
        self.assertAlmostEqual(spectrum["peak_hz"], TONE, delta=spectrum["bin_hz"])
        # The drawn column holding the strongest value covers the tone's bin.
        per_column = spectrum["bins"] / spectrum["columns"]
        first = int(spectrum["top"] * per_column)
        last = int((spectrum["top"] + 1) * per_column)
        self.assertTrue(first - 1 <= tone_bin <= last + 1, spectrum)
        self.assertAlmostEqual(self.value("peak-0"), TONE, delta=spectrum["bin_hz"])

    def test_draws_the_trace_in_the_plot(self):
        png = self.browser.screenshot()
        if SCREENSHOT:
            with open(SCREENSHOT, "wb") as f:
                f.write(png)
        trace = rect_of(self.browser, "trace")
        inside = colour_pixels(png, trace, TRACE_COLOUR)
        # Ten cycles of a half-scale sine across the plot: well over a pixel per column.
        self.assertGreater(inside, trace[2], "trace pixels in the plot: %d" % inside)
        header = rect_of(self.browser, "stream")
        self.assertEqual(colour_pixels(png, header, TRACE_COLOUR), 0)
        spectrum = rect_of(self.browser, "spectrum")
        self.assertGreater(colour_pixels(png, spectrum, TRACE_COLOUR), 50)

    def test_pause_freezes_the_trace(self):
        b = self.browser
        picture = "document.getElementById('trace').toDataURL()"
        b.evaluate("document.getElementById('run').click()")
        try:
            seq = b.evaluate("kvqScope.frame.seq")
            b.wait_for("kvqScope.frame.seq > %d + 2 && !kvqScope.frame.running" % seq)
            frozen_time = self.value("trace-time")
            frozen_picture = b.evaluate(picture)
            buffers = self.value("buffers")
            time.sleep(0.5)
            b.wait_for("kvqScope.frame.seq > %d + 10" % seq)
            self.assertEqual(self.value("trace-time"), frozen_time)
            self.assertEqual(b.evaluate(picture), frozen_picture)
            self.assertGreater(self.value("buffers"), buffers, "the counts stay live while paused")
            self.assertEqual(b.evaluate("document.getElementById('state').textContent"), "paused")
        finally:
            b.evaluate("document.getElementById('run').click()")
        b.wait_for("kvqScope.frame.running && kvqScope.trace.time > %r" % frozen_time)

    def choose_tdiv(self, tdiv):
        self.browser.evaluate(
            "(() => { const s = document.getElementById('tdiv'); s.value = '%r';"
            " s.dispatchEvent(new Event('change')); })()" % tdiv)

    def test_time_per_div_steps_are_1_2_5_and_the_plot_honours_each(self):
        b = self.browser
        offered = b.evaluate("[...document.getElementById('tdiv').options].map(o => Number(o.value))")
        channel_rate = RATE / 2
        steps = [m * 10.0 ** e for e in range(-7, 2) for m in (1, 2, 5)]
        for t in offered:
            self.assertTrue(any(abs(t / s - 1) < 1e-9 for s in steps), "not a 1-2-5 step: %r" % t)
            # Each offered window holds a frame per division and fits the history.
            self.assertGreaterEqual(10 * t * channel_rate, 10 - 1e-9, offered)
            self.assertLessEqual(10 * t * channel_rate, 1 << 20, offered)
        self.assertEqual(offered, sorted(offered))
        self.assertAlmostEqual(offered[0], 2e-5)   # 10 frames per screen at 50 kS/s
        self.assertAlmostEqual(offered[-1], 2.0)   # 10^6 frames, the longest window held
        try:
            for t in (offered[0], 1e-3, 1e-2):
                self.choose_tdiv(t)
                frames = round(10 * t * channel_rate)
                b.wait_for("kvqScope.trace && kvqScope.trace.span === %d && kvqScope.drawn.tdiv === %r"
                           % (frames, t))
                self.assertIn(b.evaluate("document.getElementById('tdiv').selectedOptions[0].textContent"),
                              {offered[0]: "20 \u00b5s/div", 1e-3: "1 ms/div", 1e-2: "10 ms/div"}[t])
            # A window longer than what has been received is drawn on the chosen scale too.
            self.choose_tdiv(offered[-1])
            b.wait_for("kvqScope.drawn.tdiv === %r" % offered[-1])
            self.assertEqual(b.evaluate("kvqScope.drawn.xTicks[10]"), "10 s")
        finally:
            b.evaluate("document.getElementById('autoset').click()")
            b.wait_for("kvqScope.drawn.tdiv === 5e-4")

    def test_autoset_shows_about_three_periods_and_fits_the_swing(self):
        b = self.browser
        # At 1 kHz: three periods are 3 ms, the smallest 1-2-5 step holding
        # them 500 us/div; the half-scale sine (+-16384) fits 8 divisions of 8192.
        b.wait_for("kvqScope.drawn.tdiv === 5e-4")
        self.choose_tdiv(1e-2)
        b.wait_for("kvqScope.drawn.tdiv === 1e-2")
        b.evaluate("document.getElementById('autoset').click()")
        b.wait_for("kvqScope.drawn.tdiv === 5e-4")
        self.assertEqual(b.evaluate("kvqScope.drawn.vdiv"), 8192)

    def test_tick_labels_in_time_and_codes(self):
        b = self.browser
        b.wait_for("kvqScope.drawn.tdiv === 5e-4")
        x = b.evaluate("kvqScope.drawn.xTicks")
        y = b.evaluate("kvqScope.drawn.yTicks")
        self.assertEqual(len(x), 11)
        self.assertEqual((x[0], x[5], x[10]), ("-2.5 ms", "0", "2.5 ms"))
        self.assertEqual(len(y), 9)
        self.assertEqual((y[0], y[4], y[8]), ("32768", "0", "-32768"))
        self.assertEqual(b.evaluate("kvqScope.drawn.fTicks[10]"), "25 kHz")
        self.assertEqual(b.evaluate("kvqScope.drawn.dbTicks[7]"), "-140 dB")

    def test_a_hidden_channel_is_not_drawn(self):
        b = self.browser
        trace = rect_of(b, "trace")
        self.assertGreater(colour_pixels(b.screenshot(), trace, SECOND_COLOUR), trace[2])
        b.evaluate("document.getElementById('show-1').click()")
        try:
            seq = b.evaluate("kvqScope.redraws")
            b.wait_for("kvqScope.redraws > %d + 2" % seq)
            png = b.screenshot()
            self.assertEqual(colour_pixels(png, trace, SECOND_COLOUR, tolerance=25), 0)
            self.assertGreater(colour_pixels(png, trace, TRACE_COLOUR), trace[2])
            self.assertEqual(b.evaluate("kvqScope.drawn.legend !== null"), True)
        finally:
            b.evaluate("document.getElementById('show-1').click()")

    def test_the_spectrum_legend_stands_clear_of_the_traces(self):
        b = self.browser
        legend = b.wait_for("kvqScope.drawn.legend")
        spectrum = rect_of(b, "spectrum")
        png = b.screenshot()
        # The legend's text column (right of its colour swatches) on an opaque box.
        x, y, w, h = legend
        text = (spectrum[0] + x + 24, spectrum[1] + y + 2, w - 26, h - 4)
        for colour in (TRACE_COLOUR, SECOND_COLOUR):
            self.assertEqual(colour_pixels(png, text, colour, tolerance=25), 0)

    def test_lost_samples_go_up_when_the_card_overruns(self):
        # (A loaded machine may already have overrun the small ring: count
        # from what the page shows now.)
        lost_before = self.value("lost")
        overwritten_before = self.value("overwritten")
        # Stall the whole tool for a second, as a busy machine would: the
        # card goes on, its ring of two buffers overruns.
        os.kill(self.scope.process.pid, signal.SIGSTOP)
        time.sleep(1.0)
        os.kill(self.scope.process.pid, signal.SIGCONT)
        self.browser.wait_for(
            "Number(document.getElementById('lost').dataset.value) > %d" % lost_before, timeout=10)
        self.assertGreater(self.value("overwritten"), overwritten_before)
        lost = self.value("lost") - lost_before
        # About a second of the stream, less the two buffers the ring kept.
        self.assertGreater(lost, 0.5 * RATE)
        self.assertLess(lost, 2.0 * RATE)


class ScopeReconnects(unittest.TestCase):
    """The page outlives its server: it says so, and takes up a new one on the
    same port."""

    def test_the_page_reconnects_when_the_server_returns(self):
        chromium = find_chromium()
        first = ScopeProcess(TOOL, "gen=1,signal=sine,serial=1111", "--rate", "100000")
        browser = Browser(chromium)
        second = None
        try:
            browser.navigate(first.url)
            browser.wait_for("window.kvqScope && kvqScope.redraws > 3", timeout=20)
            status, _, err = first.stop()
            self.assertEqual(status, 0, err)
            browser.wait_for("document.getElementById('status').textContent.startsWith('disconnected')")
            self.assertEqual(browser.evaluate("document.getElementById('state').textContent"), "stopped")
            self.assertEqual(browser.evaluate("document.getElementById('fps').textContent"), "")
            second = ScopeProcess(TOOL, "gen=2,signal=sine,serial=2222", port=first.port)
            browser.wait_for("kvqScope.hello && kvqScope.hello.card.serial === 2222", timeout=20)
            redraws = browser.evaluate("kvqScope.redraws")
            browser.wait_for("kvqScope.redraws > %d + 3" % redraws)
            self.assertEqual(browser.evaluate("document.getElementById('status').textContent"), "connected")
            self.assertEqual(browser.evaluate("document.getElementById('state').textContent"), "running")
        finally:
            browser.close()
            first.stop()
            if second:
                second.stop()


class ScopeRecords(unittest.TestCase):
    """scope --record: the page's button starts and stops recordings, each to
    a new file, read back here with Python's wave module."""

    def test_the_record_button_writes_a_new_file_each_time(self):
        directory = tempfile.mkdtemp(prefix="kvq-scope-record-")
        target = os.path.join(directory, "rec.wav")
        # A file of the same name is there already: it is never replaced.
        with open(target, "wb") as f:
            f.write(b"keep me")
        scope = ScopeProcess(TOOL, "gen=1,signal=counter,serial=77", "--rate", "100000",
                             "--frame", "2", "--record", target)
        browser = Browser(find_chromium())
        try:
            browser.navigate(scope.url)
            browser.wait_for("window.kvqScope && kvqScope.redraws > 3", timeout=20)
            self.assertFalse(browser.evaluate("document.getElementById('recording').hidden"))
            for done in (1, 2):
                browser.evaluate("document.getElementById('record').click()")
                browser.wait_for("kvqScope.frame.counts.record.on && kvqScope.frame.counts.record.bytes > 0")
                self.assertEqual(browser.evaluate("document.getElementById('record').textContent"),
                                 "Stop recording")
                time.sleep(1.5)
                browser.evaluate("document.getElementById('record').click()")
                browser.wait_for("kvqScope.frame.counts.record.done === %d && !kvqScope.frame.counts.record.on" % done)
                self.assertEqual(self_value(browser, "record-lost"), 0)
        finally:
            browser.close()
            status, _, err = scope.stop()
        self.assertEqual(status, 0, err)
        with open(target, "rb") as f:
            self.assertEqual(f.read(), b"keep me")
        names = sorted(os.listdir(directory))
        self.assertEqual(names, ["rec-2.wav", "rec-3.wav", "rec.wav"], names)
        for name in ("rec-2.wav", "rec-3.wav"):
            with wave.open(os.path.join(directory, name)) as w:
                self.assertEqual((w.getnchannels(), w.getframerate(), w.getsampwidth()), (2, 50000, 2))
                frames = w.getnframes()
                data = w.readframes(frames)
            # About 1.5 s of the stream, every sample in order (the counter).
            self.assertGreater(frames, 50000)
            counts = struct.unpack("<%dH" % (2 * frames), data)
            breaks = [i for i in range(1, len(counts)) if (counts[i] - counts[i - 1]) % 65536 != 1]
            self.assertEqual(breaks, [], name)
        self.assertIn("Recorded:", err)
        shutil.rmtree(directory, ignore_errors=True)

    def test_a_recording_that_lost_samples_says_where_and_the_scope_exits_3(self):
        directory = tempfile.mkdtemp(prefix="kvq-scope-record-")
        target = os.path.join(directory, "lossy.raw")
        scope = ScopeProcess(TOOL, "gen=1,signal=counter,ring=2", "--rate", "100000",
                             "--record", target, "--meta")
        browser = Browser(find_chromium())
        try:
            browser.navigate(scope.url)
            browser.wait_for("window.kvqScope && kvqScope.redraws > 3", timeout=20)
            browser.evaluate("document.getElementById('record').click()")
            browser.wait_for("kvqScope.frame.counts.record.on && kvqScope.frame.counts.record.bytes > 0")
            # The whole tool held up for a second: the ring of two buffers overruns.
            os.kill(scope.process.pid, signal.SIGSTOP)
            time.sleep(1.0)
            os.kill(scope.process.pid, signal.SIGCONT)
            browser.wait_for("kvqScope.frame.counts.record.lost > 0", timeout=10)
            browser.evaluate("document.getElementById('record').click()")
            browser.wait_for("kvqScope.frame.counts.record.done === 1")
        finally:
            browser.close()
            status, _, err = scope.stop()
        self.assertEqual(status, 3, err)
        with open(target + ".sigmf-meta") as f:
            meta = json.load(f)
        self.assertGreater(meta["global"]["kvqusb:lost_samples"], 0)
        self.assertIn("gap", [a["core:label"] for a in meta["annotations"]])
        self.assertEqual(meta["global"]["core:dataset"], "lossy.raw")
        shutil.rmtree(directory, ignore_errors=True)

    def test_without_record_there_is_no_button_and_no_recording(self):
        scope = ScopeProcess(TOOL, "gen=1,signal=sine", "--rate", "100000")
        browser = Browser(find_chromium())
        try:
            browser.navigate(scope.url)
            browser.wait_for("window.kvqScope && kvqScope.redraws > 3", timeout=20)
            self.assertTrue(browser.evaluate("document.getElementById('recording').hidden"))
            # A page that asks anyway is refused and disconnected.
            browser.evaluate("kvqScope.socket.send(JSON.stringify({type: 'record', on: true}))")
            browser.wait_for("document.getElementById('status').textContent.includes('--record')")
        finally:
            browser.close()
            scope.stop()


def self_value(browser, element_id):
    text = browser.evaluate("document.getElementById('%s').dataset.value" % element_id)
    return float(text) if text not in (None, "") else None


class ScopeSmallWindow(unittest.TestCase):
    def test_at_800_by_600_the_plot_takes_the_width(self):
        scope = ScopeProcess(TOOL, "gen=1,signal=sine", "--rate", "100000")
        browser = Browser(find_chromium(), width=800, height=600)
        try:
            browser.navigate(scope.url)
            browser.wait_for("window.kvqScope && kvqScope.redraws > 3", timeout=20)
            trace = rect_of(browser, "trace")
            spectrum = rect_of(browser, "spectrum")
            self.assertGreater(trace[2], 0.9 * 800 - 40, trace)
            self.assertGreater(spectrum[2], 0.9 * 800 - 40, spectrum)
            # Both plots are on the first screen, the trace taller than the spectrum.
            self.assertLess(spectrum[1] + spectrum[3], 600, spectrum)
            self.assertGreater(trace[3], spectrum[3])
        finally:
            browser.close()
            scope.stop()


def main():
    global TOOL, SCREENSHOT
    parser = argparse.ArgumentParser()
    parser.add_argument("tool")
    parser.add_argument("--screenshot")
    args, rest = parser.parse_known_args()
    TOOL = args.tool
    SCREENSHOT = args.screenshot
    if find_chromium() is None:
        print("skipped: no chromium on PATH (or KVQUSB_CHROMIUM)")
        sys.exit(77)
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)


if __name__ == "__main__":
    main()
