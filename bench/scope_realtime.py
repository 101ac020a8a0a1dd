"""kvqusb scope at 12 MS/s with its page open in headless Chromium, in real
time: the samples lost (the card's and the driver's counters at the stop),
the CPU the tool's server thread, its acquisition thread and the whole
process used, and how often the page redrew.

    bench/scope_realtime.py KVQUSB_TOOL [SECONDS]
"""
import os
import re
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "scope"))
from scope_support import Browser, ScopeProcess, find_chromium  # noqa: E402

TICKS = os.sysconf("SC_CLK_TCK")


def cpu_seconds(pid, tid=None):
    """utime + stime of a process, or of one of its threads."""
    path = "/proc/%d/stat" % pid if tid is None else "/proc/%d/task/%d/stat" % (pid, tid)
    with open(path) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / TICKS


def thread_named(pid, name):
    for tid in os.listdir("/proc/%d/task" % pid):
        with open("/proc/%d/task/%s/comm" % (pid, tid)) as f:
            if f.read().strip() == name:
                return int(tid)
    return None


def main():
    tool = sys.argv[1]
    seconds = float(sys.argv[2]) if len(sys.argv) > 2 else 30
    chromium = find_chromium()
    if chromium is None:
        sys.exit("no chromium on PATH (or KVQUSB_CHROMIUM)")
    scope = ScopeProcess(tool, "gen=2,signal=sine,tone=1000,pace=realtime", "--rate", "12000000")
    pid = scope.process.pid
    browser = Browser(chromium)
    try:
        browser.navigate(scope.url)
        browser.wait_for("window.kvqScope && window.kvqScope.redraws > 10", timeout=30)
        acquisition = thread_named(pid, "kvq-acquire")
        start = time.monotonic()
        cpu = (cpu_seconds(pid), cpu_seconds(pid, pid),
               cpu_seconds(pid, acquisition) if acquisition else 0)
        redraws = browser.evaluate("kvqScope.redraws")
        time.sleep(seconds)
        elapsed = time.monotonic() - start
        cpu_end = (cpu_seconds(pid), cpu_seconds(pid, pid),
                   cpu_seconds(pid, acquisition) if acquisition else 0)
        redraws = browser.evaluate("kvqScope.redraws") - redraws
        frame_bytes = browser.evaluate("JSON.stringify(kvqScope.frame).length")
    finally:
        browser.close()
        status, out, err = scope.stop()
    # The summary is on standard error.
    lost = re.search(r"Lost samples:\s+(\d+)", err)
    buffers = re.search(r"Buffers:\s+(.*)", err)
    share = [100 * (b - a) / elapsed for a, b in zip(cpu, cpu_end)]
    print("kvqusb scope, V2.x simulated card at 12 MS/s, page open in headless Chromium, %.1f s:"
          % elapsed)
    print("  buffers:          %s" % (buffers.group(1) if buffers else "?"))
    print("  lost samples:     %s (the card's and the driver's counters)"
          % (lost.group(1) if lost else "? (%s)" % err.strip()))
    print("  CPU, server:      %.1f %% of a core (the thread serving the page)" % share[1])
    print("  CPU, acquisition: %.1f %% of a core" % share[2])
    print("  CPU, whole tool:  %.1f %% of a core" % share[0])
    print("  page redraws:     %.1f per second (%d frames of about %d bytes)"
          % (redraws / elapsed, redraws, frame_bytes))
    if status != 0:
        sys.exit("the scope ended with %d: %s" % (status, err))


if __name__ == "__main__":
    main()
