"""A Python client of the module streaming the counter signal in real time:
every sample checked against its block's time, the card's and the driver's
counters read afterwards."""

import contextlib
import time

import numpy as np
import pytest
import SoapySDR
from SoapySDR import (SOAPY_SDR_CF32, SOAPY_SDR_CS16, SOAPY_SDR_HAS_TIME, SOAPY_SDR_OVERFLOW,
                      SOAPY_SDR_RX, SOAPY_SDR_S16, SOAPY_SDR_TIMEOUT)

from soapy_support import CounterCheck, simulated

COUNTER = "gen=2,signal=counter,pace=realtime"


@contextlib.contextmanager
def opened(setting):
    with simulated(setting):
        device = SoapySDR.Device("driver=kvqusb")
    try:
        yield device
    finally:
        device.close()


def counters(device):
    return {key: int(device.readSensor(key)) for key in device.listSensors()}


def stream(device, fmt, rate, seconds, channels=(0,), args=None):
    """Streams `seconds` of the counter and checks every sample; returns the
    check and the counters after the stop."""
    device.setSampleRate(SOAPY_SDR_RX, 0, rate)
    assert device.getSampleRate(SOAPY_SDR_RX, 0) == rate
    st = device.setupStream(SOAPY_SDR_RX, fmt, list(channels), args or {})
    iq = (args or {}).get("iq") == "1"
    frame_length = 2 if iq else len(channels)
    mtu = device.getStreamMTU(st)
    complex_ = fmt != SOAPY_SDR_S16
    dtype = {SOAPY_SDR_S16: np.int16, SOAPY_SDR_CS16: np.int16, SOAPY_SDR_CF32: np.float32}[fmt]
    width = 2 if complex_ else 1
    buffers = [np.empty(mtu * width, dtype) for _ in range(1 if iq else len(channels))]
    check = CounterCheck(rate, frame_length)
    device.activateStream(st)
    try:
        wanted = int(rate * seconds)
        while check.expected_frame < wanted:
            sr = device.readStream(st, buffers, mtu, timeoutUs=2000000)
            assert sr.ret > 0, "readStream: %s" % SoapySDR.errToStr(sr.ret)
            assert sr.flags & SOAPY_SDR_HAS_TIME
            n = sr.ret
            if fmt == SOAPY_SDR_CF32:
                channel_samples = [np.rint(b[:2 * n] * 32768).astype(np.int16) for b in buffers]
            else:
                channel_samples = [b[:width * n] for b in buffers]
            if iq:
                frames = channel_samples[0]  # I, Q = channel 1, channel 2
            else:
                if complex_:
                    for c in channel_samples:
                        assert not c[1::2].any(), "Q must be 0"
                    channel_samples = [c[0::2] for c in channel_samples]
                frames = np.stack(channel_samples, axis=1).reshape(-1)
            check.check(frames, sr.timeNs)
    finally:
        device.deactivateStream(st)
        device.closeStream(st)
    return check, counters(device)


def assert_whole(check, c):
    assert check.gaps == []
    assert c["lost_samples"] == 0
    assert c["driver_samples_lost"] == 0 and c["card_samples_dropped"] == 0
    assert c["card_samples_sent"] == c["driver_samples_received"]
    # Every sample the driver received was handed on, but what the stop
    # found in its ring.
    assert check.checked <= c["driver_samples_received"]


def test_s16_at_12_msps_every_sample():
    with opened(COUNTER) as device:
        check, c = stream(device, SOAPY_SDR_S16, 12e6, 3)
    assert check.checked >= 36e6
    assert_whole(check, c)


def test_cs16_at_6_msps_every_sample():
    with opened(COUNTER) as device:
        check, c = stream(device, SOAPY_SDR_CS16, 6e6, 3)
    assert check.checked >= 18e6
    assert_whole(check, c)


@pytest.mark.parametrize("fmt,channels,args", [
    (SOAPY_SDR_CF32, (0,), None),
    (SOAPY_SDR_S16, (0, 1), None),
    (SOAPY_SDR_CS16, (0, 1), None),
    (SOAPY_SDR_CS16, (0,), {"iq": "1"}),
    (SOAPY_SDR_CF32, (0,), {"iq": "1"}),
])
def test_formats_and_channels(fmt, channels, args):
    # Two channels of a V2.x card at 3 MS/s each: 6 MS/s on the link.
    with opened(COUNTER) as device:
        check, c = stream(device, fmt, 3e6 if len(channels) > 1 or args else 6e6, 0.5,
                          channels, args)
    assert_whole(check, c)


def test_rates_per_channel():
    with opened("gen=1") as device:
        for frame, rate, nearest in [(1, 44100, 10e6 / 227), (2, 48000, 10e6 / 104 / 2),
                                     (4, 1000, 10e6 / 2500 / 4)]:
            st = device.setupStream(SOAPY_SDR_RX, SOAPY_SDR_S16, list(range(frame)))
            lowest, highest = device.listSampleRates(SOAPY_SDR_RX, 0)
            assert (lowest, highest) == (1250 / frame, 500000 / frame)
            device.setSampleRate(SOAPY_SDR_RX, 0, rate)
            assert device.getSampleRate(SOAPY_SDR_RX, 0) == pytest.approx(nearest, rel=1e-12)
            device.closeStream(st)
    with opened("gen=2") as device:
        assert list(device.listSampleRates(SOAPY_SDR_RX, 0)) == [3e6, 6e6, 12e6]
        st = device.setupStream(SOAPY_SDR_RX, SOAPY_SDR_CS16, [0, 1])
        assert list(device.listSampleRates(SOAPY_SDR_RX, 0)) == [3e6, 6e6]
        device.setSampleRate(SOAPY_SDR_RX, 0, 10e6)
        assert device.getSampleRate(SOAPY_SDR_RX, 0) == 6e6
        device.closeStream(st)
        with pytest.raises(Exception, match="1 or 2 channels"):
            device.setupStream(SOAPY_SDR_RX, SOAPY_SDR_S16, [0, 1, 2])


def test_overrun_answers_overflow_once_and_counts_the_loss():
    with opened(COUNTER) as device:
        rate = 6e6
        device.setSampleRate(SOAPY_SDR_RX, 0, rate)
        st = device.setupStream(SOAPY_SDR_RX, SOAPY_SDR_S16, [0])
        mtu = device.getStreamMTU(st)
        buffer = np.empty(mtu, np.int16)
        check = CounterCheck(rate)
        overflows = 0
        device.activateStream(st)
        try:
            for _ in range(4):
                sr = device.readStream(st, [buffer], mtu, timeoutUs=2000000)
                check.check(buffer[:sr.ret], sr.timeNs)
            # The client stops reading: the driver's ring (16 buffers of a
            # sixteenth of a second) overflows.
            time.sleep(2.5)
            after_overflow = False
            while check.expected_frame < 5 * rate:
                sr = device.readStream(st, [buffer], mtu, timeoutUs=2000000)
                if sr.ret == SOAPY_SDR_OVERFLOW:
                    overflows += 1
                    after_overflow = True
                    continue
                assert sr.ret > 0, SoapySDR.errToStr(sr.ret)
                check.check(buffer[:sr.ret], sr.timeNs, after_overflow)
                after_overflow = False
            lost_while_running = int(device.readSensor("lost_samples"))
        finally:
            device.deactivateStream(st)
            device.closeStream(st)
        c = counters(device)
    assert overflows == 1
    assert len(check.gaps) == 1
    # The loss the times show is the loss the module counts, and the driver's
    # own count of overwritten samples is part of it.
    assert lost_while_running == check.lost_frames == c["lost_samples"]
    assert 0 < c["driver_samples_lost"] <= c["lost_samples"]
    assert c["card_samples_sent"] == c["driver_samples_received"]
    assert check.checked + c["lost_samples"] <= c["driver_samples_received"]


def test_inactive_stream_times_out():
    with opened(COUNTER) as device:
        st = device.setupStream(SOAPY_SDR_RX, SOAPY_SDR_S16, [0])
        buffer = np.empty(1024, np.int16)
        assert device.readStream(st, [buffer], 1024, timeoutUs=1000).ret == SOAPY_SDR_TIMEOUT
        device.closeStream(st)


def test_closing_the_device_while_streaming_stops_the_card():
    with simulated(COUNTER):
        device = SoapySDR.Device("driver=kvqusb")
    st = device.setupStream(SOAPY_SDR_RX, SOAPY_SDR_S16, [0])
    device.activateStream(st)
    buffer = np.empty(1024, np.int16)
    assert device.readStream(st, [buffer], 1024, timeoutUs=2000000).ret == 1024
    device.close()  # no deactivate, no closeStream
    # The card is free: a new device streams.
    with opened(COUNTER) as again:
        check, c = stream(again, SOAPY_SDR_S16, 6e6, 0.2)
    assert_whole(check, c)
