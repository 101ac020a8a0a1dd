"""The package on the simulated card: identity, parameters against the C
interface's own results (the command-line tool), maintenance calls and
errors."""

import json
import re
import warnings

import pytest

import kvqusb
from kvqusb import Code


@pytest.mark.parametrize("setting, expected", [
    ("gen=1,serial=77,firmware=3.14,highspeed=1",
     dict(generation=1, serial=77, firmware=(3, 14), high_speed=True, max_packet=512,
          driver="Windows® driver of KVQ USB V1.x A/D card")),
    ("gen=2,serial=0xffffffff,highspeed=0",
     dict(generation=2, serial=0xFFFFFFFF, firmware=(1, 0), high_speed=False, max_packet=511,
          driver="Windows® driver of KVQ USB V2.x A/D card")),
])
def test_identity(open_card, tool, setting, expected):
    card = open_card(setting)
    info = card.info
    for name, value in expected.items():
        assert getattr(info, name) == value, name
    reported = json.loads(tool(setting, "info", "--json").stdout)
    assert str(info.library_version) == reported["library_version"]
    assert info.driver_info == reported["driver_info"]
    assert len(info.eeprom) == 32
    assert str(info.firmware) == "%d.%d" % expected["firmware"]


def test_no_card_is_error_1(simulate):
    simulate("gen=3")  # a setting the simulated card refuses: no card at all
    with pytest.raises(kvqusb.Error) as caught:
        kvqusb.open()
    error = caught.value
    assert (error.code, error.name) == (1, "ResNotConnected")
    assert error.message == "KVQ USB A/D card not connected!"
    assert "KVQ USB A/D card not connected! (code 1, ResNotConnected)" in str(error)


@pytest.mark.parametrize("code, name, text", [
    (0, "ResOk", "OK"),
    (19, "ResStreamTooBig", "Too big generated USB data stream!"),
    (200, None, "Unknown error code!"),
])
def test_error_carries_code_name_and_message(simulate, code, name, text):
    simulate("1")
    error = kvqusb.Error(code)
    assert (error.code, error.name, error.message) == (code, name, text)
    assert kvqusb.message(code) == text


# Requests and the tool's options that ask the same.
CONFIGURATIONS = [
    ("gen=1", {}, []),
    ("gen=1", dict(rate=44100, frame=2), ["--rate", "44100", "--frame", "2"]),
    ("gen=1", dict(rate=3000, frame=4), ["--rate", "3000", "--frame", "4"]),
    ("gen=1", dict(rate=500000, packet=501, buffer=501),
     ["--rate", "500000", "--packet", "501", "--buffer", "501"]),
    ("gen=1,highspeed=0", dict(rate=333333), ["--rate", "333333"]),
    ("gen=2", {}, []),
    ("gen=2", dict(rate=6e6, frame=2), ["--rate", "6000000", "--frame", "2"]),
    ("gen=2", dict(rate=24e6, stream_flags=4), ["--rate", "24000000", "--stream-flags", "4"]),
    ("gen=2", dict(buffer=16384), ["--buffer", "16384"]),
    ("gen=2,highspeed=0", {}, []),
]


@pytest.mark.parametrize("setting, request_, options", CONFIGURATIONS)
def test_configure_matches_the_c_interface(open_card, tool, setting, request_, options):
    card = open_card(setting + ",pace=free")
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", kvqusb.RateWarning)
        got = card.configure(**request_)
    want = json.loads(tool(setting, "params", "--json", *options).stdout)
    assert got.rate == want["stream_rate"]
    assert got.channel_rate == want["channel_rate"]
    assert got.frame == want["frame_length"]
    assert got.packet == want["packet_size"]
    assert got.buffer == want["buffer_length"]
    assert got.buffer_rate == want["buffer_rate"]
    assert got.actual_frequency == want["actual_frequency"]
    assert got.requested_rate == want["requested_rate"]
    assert got.sampling_frequency == want["sampling_frequency"]
    assert got.deviation == want["rate_deviation"]
    assert got.stream_flags == want.get("stream_flags")
    assert card.parameters == got


@pytest.mark.parametrize("setting, request_, code", [
    ("gen=1", dict(rate=1000), Code.ResBadFrequency),
    ("gen=1", dict(rate=float("nan")), Code.ResBadFrequency),
    ("gen=1", dict(frame=3), Code.ResBadFrameLength),
    ("gen=1", dict(frame=70000), Code.ResBadFrameLength),    # more than the field holds
    ("gen=1", dict(frame=2, packet=7), Code.ResBadPacketSize),
    ("gen=1", dict(buffer=0), Code.ResBadBufferLength),
    ("gen=1", dict(buffer=-1), Code.ResBadBufferLength),
    ("gen=2", dict(rate=7e6), Code.ResBadFrequency),
    ("gen=2", dict(rate=24e6), Code.ResStreamTooBig),
    ("gen=2", dict(packet=256), Code.ResBadPacketSize),
    ("gen=2", dict(buffer=16383), Code.ResBadBufferLength),
])
def test_configure_refusals(open_card, setting, request_, code):
    card = open_card(setting + ",pace=free")
    with pytest.raises(kvqusb.Error) as caught:
        card.configure(**request_)
    assert caught.value.code == code
    assert card.parameters is None
    # The refusal leaves the card usable.
    card.configure()


@pytest.mark.parametrize("setting, request_, detail", [
    ("gen=2", dict(rate=44100), "a V2.x card samples at 6, 12 or 24 MHz, not 44100 Hz (the "
                                "nearest is 6000000 Hz)"),
    ("gen=1", dict(rate=600000), "a V1.x card samples at 1250 Hz to 500 kHz (its 10 MHz clock "
                                 "divided by 20 to 8000), not 600000 Hz (the nearest is "
                                 "500000 Hz)"),
    ("gen=2", dict(frame=4), "a V2.x card takes frames of 1 or 2 samples, not 4"),
    ("gen=1", dict(rate=500000, frame=2, packet=40, buffer=4000),
     "a V1.x card takes packets of 1 to 512 samples, a multiple of the frame length (2), and for "
     "500000 Hz on a high-speed link (at most 7992 packets a second) at least 64; not 40"),
    ("gen=2", dict(packet=100), "a V2.x card sends packets of the link's largest size, 512 "
                                "samples, not 100"),
    ("gen=1", dict(rate=10000, buffer=100), "a V1.x card takes buffers of 1 to 65536 samples that "
                                            "hold whole packets (of 11 samples), not 100"),
    ("gen=2", dict(buffer=20000), "a V2.x card takes buffers of 16384 to 2097152 samples that hold "
                                  "whole packets (of 512 samples), not 20000"),
    ("gen=2", dict(rate=24e6), "a V2.x card streams at most 12582912 samples/s, and 24000000 Hz "
                               "with a frame of 1 would stream 24000000"),
])
def test_refusals_say_what_the_card_takes(open_card, setting, request_, detail):
    # The same sentences as the C++ header's (tests/cpp/header_test.cpp).
    card = open_card(setting + ",pace=free")
    with pytest.raises(kvqusb.Error) as caught:
        card.configure(**request_)
    assert caught.value.detail == detail
    assert str(caught.value).endswith(": " + detail)


@pytest.mark.parametrize("setting, request_, kind", [
    ("gen=1", dict(stream_flags=4), ValueError),
    ("gen=2", dict(stream_flags=256), ValueError),
    ("gen=2", dict(frame=1.5), TypeError),
])
def test_configure_argument_errors(open_card, setting, request_, kind):
    card = open_card(setting)
    with pytest.raises(kind):
        card.configure(**request_)


def test_serial_and_eeprom_are_written_and_read_back(open_card):
    card = open_card("gen=1")
    card.serial = 1001
    assert card.serial == card.info.serial == 1001
    area = bytes(range(32))
    card.eeprom = area
    assert card.eeprom == card.read_eeprom() == area
    card.refresh()  # located anew: the card itself reports them
    assert (card.info.serial, card.info.eeprom) == (1001, area)


@pytest.mark.parametrize("call, kind", [
    (lambda card: setattr(card, "serial", -1), ValueError),
    (lambda card: setattr(card, "serial", 1 << 32), ValueError),
    (lambda card: setattr(card, "eeprom", bytes(31)), ValueError),
    (lambda card: card.write_port(256), ValueError),
    (lambda card: card.write_ports(256, b"\x01"), ValueError),
    (lambda card: card.read_register(0x10000), ValueError),
    (lambda card: card.read_register("16"), TypeError),
])
def test_values_no_card_takes_are_refused_before_the_call(open_card, call, kind):
    card = open_card("gen=1")
    before = card.info
    with pytest.raises(kind):
        call(card)
    card.refresh()
    assert card.info == before


def test_data_port_and_registers(open_card, tool):
    card = open_card("gen=1")
    card.write_port(0x0F)
    assert card.read_port() == 0x0F
    card.write_ports(2, b"\x01\x02\x03")
    card.write_ports(2, b"")
    with pytest.raises(kvqusb.Error) as caught:
        card.write_ports(2, bytes(33))
    assert caught.value.code == Code.ResBadParameter
    register = card.read_register(0x10)
    text = tool("gen=1", "reg", "read", "0x10").stdout
    reply, word, byte = (int(v, 16) for v in
                         re.search(r"reply (0x\w+), word (0x\w+).*byte (0x\w+)", text).groups())
    assert (register.reply, register.word, register.byte) == (reply, word, byte)


def test_calls_in_the_wrong_state(open_card):
    card = open_card("gen=2,pace=free")
    with card.acquire() as run:
        for call in (card.configure, card.refresh, card.read_eeprom, card.acquire,
                     lambda: card.read_register(0x10),
                     lambda: setattr(card, "serial", 5)):
            with pytest.raises(kvqusb.Error) as caught:
                call()
            assert caught.value.code == Code.ResTransferStarted
        # The data port works while the card acquires.
        card.write_port(0x55)
        assert card.read_port() == 0x55
        assert run.running
    assert not run.running
    card.close()
    with pytest.raises(ValueError, match="closed"):
        card.read_port()


@pytest.mark.parametrize("setting, request_, achieved, channel", [
    # A V1.x card lands on its rate nearest the request, not the one below.
    ("gen=1", dict(rate=333333), 10e6 / 30, 10e6 / 30),
    ("gen=1", dict(rate=48000), 10e6 / 208, 10e6 / 208),
    ("gen=1", dict(rate=192000), 10e6 / 52, 10e6 / 52),
    # Per channel: a frame of 2 at 24 kHz each is 48 kHz on the card.
    ("gen=1", dict(channel_rate=24000, frame=2), 10e6 / 208, 10e6 / 416),
    ("gen=2", dict(channel_rate=6e6, frame=2), 6e6, 6e6),
    ("gen=2", dict(rate=12e6), 12e6, 12e6),
])
def test_configure_takes_the_nearest_rate(open_card, setting, request_, achieved, channel):
    card = open_card(setting + ",pace=free")
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        p = card.configure(**request_)
    assert p.actual_frequency == pytest.approx(achieved, rel=1e-12)
    assert p.channel_rate == pytest.approx(channel, rel=1e-12)
    asked = request_.get("rate", request_.get("channel_rate", 0) * 2 if setting == "gen=1" else
                         request_.get("channel_rate"))
    assert p.requested_rate == pytest.approx(asked)
    assert p.deviation == pytest.approx((achieved - asked) / asked, abs=1e-12)
    # A warning exactly when the rate is more than 0.01 % off.
    assert [w.category for w in caught] == ([kvqusb.RateWarning] if p.rate_deviates else [])


def test_exact_rate_refuses_a_rate_the_card_misses(open_card):
    card = open_card("gen=1,pace=free")
    with pytest.raises(kvqusb.Error) as caught:
        card.configure(rate=48000, exact_rate=True)
    assert caught.value.code == Code.ResBadFrequency
    assert "nearest rate is 48076.92307692308 Hz (+0.16 %)" in caught.value.detail
    assert card.configure(rate=333333, exact_rate=True).deviation < 1e-5
    with pytest.raises(ValueError):
        card.configure(rate=48000, channel_rate=24000)


def test_a_second_generation_request_between_its_rates_is_refused(open_card):
    card = open_card("gen=2,pace=free")
    with pytest.raises(kvqusb.Error) as caught:
        card.configure(rate=7e6)
    assert caught.value.code == Code.ResBadFrequency
    assert "(the nearest is 6000000 Hz)" in caught.value.detail
