"""The module through SoapySDR's own tools, and what loading it leaves to
other processes."""

import os
import re
import subprocess
import sys

import pytest

from soapy_support import TOOL, card_environment, library_loaded, simulated

GENERATIONS = [
    # setting, generation, channels, the rate streamed (per channel), a rate
    # listed by the probe
    ("gen=1,serial=4711", "V1.x", 4, 500e3, r"\[0\.00125, 0\.5\] MSps"),
    ("gen=2,serial=4712", "V2.x", 2, 12e6, r"Sample rates: 3, 6, 12 MSps"),
]


def soapy_util(args, setting, timeout=60, **kwargs):
    return subprocess.run(["SoapySDRUtil"] + args, env=card_environment(setting),
                          capture_output=True, text=True, timeout=timeout, **kwargs)


@pytest.mark.parametrize("setting,generation,channels,rate,listed", GENERATIONS)
def test_find_probe_and_rate(setting, generation, channels, rate, listed):
    serial = setting.split("serial=")[1]
    found = soapy_util(["--find=driver=kvqusb"], setting)
    assert found.returncode == 0, found.stderr
    assert "driver = kvqusb" in found.stdout
    assert "generation = %s" % generation in found.stdout
    assert "serial = %s" % serial in found.stdout
    assert "firmware = 1.0" in found.stdout
    assert "path = sim:0:vid_fff0&pid_00f%d" % (1 if generation == "V1.x" else 3) in found.stdout

    probe = soapy_util(["--probe=driver=kvqusb"], setting)
    assert probe.returncode == 0, probe.stderr
    assert "hardware=KVQ USB %s" % generation in probe.stdout
    assert "Channels: %d Rx, 0 Tx" % channels in probe.stdout
    assert "Stream formats: S16, CS16, CF32" in probe.stdout
    assert "Native format: S16 [full-scale=32768]" in probe.stdout
    assert re.search(listed, probe.stdout), probe.stdout
    assert "serial=%s" % serial in probe.stdout
    assert "library_version=" in probe.stdout

    # The rate test streams until interrupted; it prints the rate it sees
    # and an O for every overflow.
    proc = subprocess.Popen(["SoapySDRUtil", "--args=driver=kvqusb", "--rate=%g" % rate,
                             "--direction=RX"], env=card_environment(setting),
                            stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    try:
        out, _ = proc.communicate(timeout=8)
    except subprocess.TimeoutExpired:
        proc.send_signal(2)
        out, _ = proc.communicate(timeout=20)
    rates = [float(m) for m in re.findall(r"([0-9.]+) Msps", out)]
    assert rates, out
    # The tool's figure is over its own window: near the card's rate, and
    # never above it by more than the window's rounding.
    assert 0.8 * rate / 1e6 < rates[-1] < 1.05 * rate / 1e6, out
    assert "O" not in out.split("Starting stream loop")[1].replace("Msps", ""), out


def test_choosing_the_card_by_path_and_serial():
    import SoapySDR

    with simulated("gen=2,serial=4712"):
        [card] = [dict(a) for a in SoapySDR.Device.enumerate("driver=kvqusb")]
        assert card["path"] == "sim:0:vid_fff0&pid_00f3" and card["serial"] == "4712"
        for args in [{"path": card["path"]}, {"serial": "4712"}, {"serial": "0x1268"}]:
            device = SoapySDR.Device(dict(driver="kvqusb", **args))
            try:
                info = device.getHardwareInfo()
                assert (info["serial"], info["path"]) == ("4712", card["path"]), args
            finally:
                device.close()
        assert SoapySDR.Device.enumerate("driver=kvqusb,serial=4713") == ()
        for args, why in [("path=sim:5:vid_fff0&pid_00f3", r"\(code [18]\)"),
                          ("serial=4713", r"not connected.*\(code 1\)"),
                          ("serial=-1", "not a serial number")]:
            with pytest.raises((RuntimeError, ValueError), match=why):
                SoapySDR.Device.make("driver=kvqusb," + args)
        assert not library_loaded()


def test_no_card_is_no_device_and_no_error():
    # Without a card a search finds nothing and says nothing (SoapySDRUtil
    # itself answers 1 when nothing is found).
    found = soapy_util(["--find=driver=kvqusb"], "0")
    assert "No devices found! driver=kvqusb" in found.stderr
    assert "kvqusb:" not in found.stdout + found.stderr
    assert "Found device" not in found.stdout


@pytest.mark.skipif(not TOOL, reason="the command-line tool is not built")
def test_loading_the_module_leaves_the_card_to_other_processes(tmp_path):
    import SoapySDR

    def tool_info():
        return subprocess.run([TOOL, "--simulate=gen=2", "info"], capture_output=True,
                              text=True, timeout=60)

    with simulated("gen=2"):
        # Every module loaded, as any SoapySDR program does: the library is not.
        SoapySDR.loadModules()
        assert not library_loaded()
        info = subprocess.run(["SoapySDRUtil", "--info"], capture_output=True, text=True,
                              timeout=60)
        assert "kvqusb" in info.stdout
        assert tool_info().returncode == 0

        # A search loads it and lets it go again.
        assert len(SoapySDR.Device.enumerate("driver=kvqusb")) == 1
        assert not library_loaded()
        assert tool_info().returncode == 0

        # An open device holds the card: another process is told so, and a
        # search there lists the card as held.
        device = SoapySDR.Device("driver=kvqusb")
        assert library_loaded()
        refused = tool_info()
        assert refused.returncode == 1 and "(code 2)" in refused.stderr, refused.stderr
        held = soapy_util(["--find=driver=kvqusb"], "gen=2")
        assert "in use by another process" in held.stdout, held.stdout
        assert "available = no" in held.stdout
        # The reason names the process that holds the card.
        assert "process %d" % os.getpid() in held.stdout, held.stdout
        # A search in the process that holds it reports the open card.
        again = SoapySDR.Device.enumerate("driver=kvqusb")
        assert [dict(a)["serial"] for a in again] == ["1"]

        # Closed, the library is unloaded and the card free again.
        device.close()
        assert not library_loaded()
        assert tool_info().returncode == 0
