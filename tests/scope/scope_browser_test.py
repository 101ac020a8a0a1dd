"""kvqusb scope in a real browser: headless Chromium opens the page served by
the scope on the simulated card (V1.x, 100 kHz, two channels, a 1 kHz sine,
a ring of two buffers) and checks what it shows.

    scope_browser_test.py KVQUSB_TOOL [--screenshot PNG]
"""
import argparse
import io
import os
import signal
import sys
import time
import unittest

from PIL import Image

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from scope_support import Browser, ScopeProcess, find_chromium  # noqa: E402

TOOL = None
SCREENSHOT = None
TONE = 1000.0
SERIAL = 4242
RATE = 100000.0
TRACE_COLOUR = (0xff, 0xd4, 0x00)  # channel 1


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
