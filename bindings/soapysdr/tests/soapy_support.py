"""What the module's tests share: the environment that finds the built
module and a simulated card, the counter signal's check, and SoapyRemote's
server on a free loopback port.

The CTest entries set SOAPY_SDR_PLUGIN_PATH (the built module's directory),
KVQUSB_TEST_TOOL and KVQUSB_MARKER_DIR (a directory of their own, so that
other tests running beside them never hold our marker).
"""

import contextlib
import os
import socket
import subprocess
import time

import numpy as np

TOOL = os.environ.get("KVQUSB_TEST_TOOL", "")


def card_environment(setting, **extra):
    """The process environment that presents simulated card `setting`."""
    env = dict(os.environ)
    env["KVQUSB_SIMULATE"] = setting
    env.update(extra)
    return env


@contextlib.contextmanager
def simulated(setting):
    """Presents simulated card `setting` to the next load of the library in
    this process (the module loads it afresh for each device it opens)."""
    old = os.environ.get("KVQUSB_SIMULATE")
    os.environ["KVQUSB_SIMULATE"] = setting
    try:
        yield
    finally:
        if old is None:
            os.environ.pop("KVQUSB_SIMULATE", None)
        else:
            os.environ["KVQUSB_SIMULATE"] = old


def library_loaded():
    """Whether libkvqusb is mapped into this process."""
    with open("/proc/self/maps") as maps:
        return any("libkvqusb.so" in line for line in maps)


class CounterCheck:
    """The counter signal: sample n of the card's stream holds n mod 65536.
    Each block is checked against the index its time gives, so a block whose
    time is wrong, or whose samples are lost or repeated, fails."""

    def __init__(self, channel_rate, frame_length=1):
        self.rate = channel_rate
        self.frame_length = frame_length
        self.expected_frame = 0  # the frame that comes next without a loss
        self.checked = 0
        self.gaps = []  # (frame where the gap starts, frames lost)

    def frame_of(self, time_ns):
        frame = round(time_ns * self.rate / 1e9)
        # The time must be the frame's own, to the nanosecond.
        assert abs(round(frame * 1e9 / self.rate) - time_ns) <= 1, (time_ns, frame)
        return frame

    def check(self, samples, time_ns, after_overflow=False):
        """`samples`: int16 array of whole frames, channels interleaved."""
        frame = self.frame_of(time_ns)
        if after_overflow:
            assert frame > self.expected_frame, "an overflow must lose samples"
            self.gaps.append((self.expected_frame, frame - self.expected_frame))
        else:
            assert frame == self.expected_frame, (
                "time jumps from frame %d to %d without an overflow" % (self.expected_frame, frame))
        first = frame * self.frame_length
        expected = (np.arange(first, first + samples.size, dtype=np.int64) % 65536).astype(np.uint16)
        got = samples.view(np.uint16)
        bad = np.flatnonzero(got != expected)
        assert bad.size == 0, "sample %d of the stream is %d, not %d" % (
            first + bad[0], got[bad[0]], expected[bad[0]])
        self.expected_frame = frame + samples.size // self.frame_length
        self.checked += samples.size

    @property
    def lost_frames(self):
        return sum(n for _, n in self.gaps)


def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


@contextlib.contextmanager
def private_bus(directory):
    """A D-Bus of our own, as the server's system bus. SoapyRemote 0.5.2's
    server gives up when it cannot reach a system bus for DNS-SD; on a bus
    without avahi it waits for the daemon and serves meanwhile."""
    address = "unix:path=%s/bus" % directory
    bus = subprocess.Popen(["dbus-daemon", "--session", "--nofork", "--address=" + address,
                            "--print-address=1"], stdout=subprocess.PIPE, text=True)
    try:
        assert bus.stdout.readline().startswith("unix:"), "dbus-daemon did not start"
        yield address
    finally:
        bus.terminate()
        bus.wait(timeout=10)


@contextlib.contextmanager
def remote_server(env, directory):
    """SoapyRemote's server on a free loopback port; yields the port."""
    port = free_port()
    with contextlib.ExitStack() as stack:
        env = dict(env)
        env["DBUS_SYSTEM_BUS_ADDRESS"] = stack.enter_context(private_bus(directory))
        server = subprocess.Popen(["SoapySDRServer", "--bind=127.0.0.1:%d" % port], env=env,
                                  stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        stack.enter_context(_serving(server, port))
        yield port


@contextlib.contextmanager
def _serving(server, port):
    try:
        deadline = time.monotonic() + 20
        while True:
            assert server.poll() is None, "SoapySDRServer ended: " + server.stdout.read()
            with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
                if s.connect_ex(("127.0.0.1", port)) == 0:
                    break
            assert time.monotonic() < deadline, "SoapySDRServer did not listen"
            time.sleep(0.1)
        yield port
    finally:
        server.terminate()
        try:
            server.wait(timeout=10)
        except subprocess.TimeoutExpired:
            server.kill()
            server.wait()
