"""The card in one process, the client in another: SoapyRemote's server on
loopback with the module, a client through driver=remote."""

import numpy as np
import SoapySDR
from SoapySDR import SOAPY_SDR_CS16, SOAPY_SDR_HAS_TIME, SOAPY_SDR_OVERFLOW, SOAPY_SDR_RX

from soapy_support import CounterCheck, card_environment, remote_server

# What SoapyRemote carries here without a loss, measured on this machine
# kind (bench/soapy_bench.cpp gives the figure).
RATE = 6e6
SECONDS = 3


def test_counter_through_soapyremote_on_loopback(tmp_path):
    env = card_environment("gen=2,signal=counter,pace=realtime")
    with remote_server(env, tmp_path) as port:
        args = {"driver": "remote", "remote": "tcp://127.0.0.1:%d" % port,
                "remote:driver": "kvqusb"}
        found = SoapySDR.Device.enumerate(args)
        assert [dict(a).get("generation") for a in found] == ["V2.x"], found
        device = SoapySDR.Device(args)
        try:
            assert device.getDriverKey() == "kvqusb"
            assert device.getHardwareInfo()["serial"] == "1"
            device.setSampleRate(SOAPY_SDR_RX, 0, RATE)
            assert device.getSampleRate(SOAPY_SDR_RX, 0) == RATE
            # Over TCP: SoapyRemote's UDP stream drops datagrams on a busy
            # host (it prints "S") without telling the client, which would
            # make a lost datagram look like the card's fault.
            st = device.setupStream(SOAPY_SDR_RX, SOAPY_SDR_CS16, [0], {"remote:prot": "tcp"})
            mtu = device.getStreamMTU(st)
            buffer = np.empty(2 * mtu, np.int16)
            check = CounterCheck(RATE)
            overflows = 0
            device.activateStream(st)
            try:
                while check.expected_frame < RATE * SECONDS:
                    sr = device.readStream(st, [buffer], mtu, timeoutUs=2000000)
                    if sr.ret == SOAPY_SDR_OVERFLOW:
                        overflows += 1
                        continue
                    assert sr.ret > 0, SoapySDR.errToStr(sr.ret)
                    assert sr.flags & SOAPY_SDR_HAS_TIME
                    assert not buffer[1:2 * sr.ret:2].any(), "Q must be 0"
                    check.check(buffer[0:2 * sr.ret:2].copy(), sr.timeNs)
            finally:
                device.deactivateStream(st)
                device.closeStream(st)
            lost = int(device.readSensor("lost_samples"))
            driver_lost = int(device.readSensor("driver_samples_lost"))
        finally:
            device.close()
    assert overflows == 0 and lost == 0 and driver_lost == 0
    assert check.checked >= RATE * SECONDS
