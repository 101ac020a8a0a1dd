"""Samples in a unit: the calibration, its EEPROM layout (the same bytes
as the tool's, kvqusb_calibration.hpp), and reading in the unit."""

import numpy as np
import pytest

import kvqusb
from kvqusb._calibration import Calibration


def test_apply_gives_code_times_scale_plus_offset():
    c = Calibration(scale=(0.5, 2.0), offset=(1.0, -1.0), unit="V")
    x = np.array([[0, 0], [2, 3], [-4, 10]], dtype=np.int16)
    np.testing.assert_array_equal(c.apply(x), [[1.0, -1.0], [2.0, 5.0], [-1.0, 19.0]])
    one = Calibration(scale=0.25)  # one scale for every channel
    np.testing.assert_array_equal(one.apply(x[:, :1].reshape(-1)), [0.0, 0.5, -1.0])
    with pytest.raises(ValueError):
        Calibration(scale=(1.0, 2.0, 3.0)).apply(x)


@pytest.mark.parametrize("calibration", [
    Calibration(scale=0.000305, offset=-0.01, unit="V"),
    Calibration(scale=(1e-3, 2e-3, 3e-3), offset=(0.5, -0.25, 0.0), unit="mA"),
    Calibration(scale=(1e-3, 1e-3, 1e-3, 2e-3), offset=(0.5, 0.5, -3.0, 100.0), unit="°C"),
])
def test_the_eeprom_layout_round_trips_within_its_precision(calibration):
    area = calibration.to_area()
    assert len(area) == 32 and area[:2] == b"KC"
    back = Calibration.from_area(area)
    assert back.unit == calibration.unit
    digits = 1e-3 if len(back.channels()) == 4 else 1e-7  # float16 offsets for four
    for (s, o), (s2, o2) in zip(calibration.channels(len(back.channels())), back.channels()):
        assert s2 == pytest.approx(s, rel=1e-7)
        assert o2 == pytest.approx(o, rel=digits, abs=1e-9)


@pytest.mark.parametrize("area", [
    b"\xff" * 32,                         # never written
    b"\0" * 32,
    b"KVQ-01" + b"\0" * 26,               # someone else's text
    bytes(bytearray(Calibration(scale=1.0).to_area())[:31]) + b"\0",   # checksum broken
])
def test_an_area_holding_anything_else_is_no_calibration(area):
    assert Calibration.from_area(area) is None


@pytest.mark.parametrize("calibration", [
    Calibration(unit=""), Calibration(unit="volt"), Calibration(scale=0.0),
    Calibration(scale=(1.0,) * 5), Calibration(scale=(1.0,) * 4, offset=1e6),
])
def test_what_does_not_fit_the_area_is_refused(calibration):
    with pytest.raises(ValueError):
        calibration.to_area()


def test_the_tool_and_the_package_share_the_layout(open_card, tool, tmp_path):
    state = tmp_path / "card.state"
    setting = f"gen=1,state={state}"
    tool(setting, "calibration", "write", "--scale", "0.000305,0.0003", "--offset=-0.01,0.02",
         "--unit", "mV")
    card = open_card(setting)
    stored = card.read_calibration()
    assert stored.unit == "mV"
    np.testing.assert_allclose(stored.channels(), [(0.000305, -0.01), (0.0003, 0.02)], rtol=1e-6)
    # And back: what Python writes, the tool shows.
    card.write_calibration(Calibration(scale=0.5, offset=1.0, unit="A"))
    card.close()
    shown = tool(setting, "calibration", "show").stdout
    assert "Unit:              A" in shown and "code x 0.5 + 1" in shown


def test_an_eeprom_holding_something_else_is_left_alone(open_card):
    card = open_card("gen=1")
    card.eeprom = b"KVQ-01" + bytes(26)
    with pytest.raises(ValueError):
        card.write_calibration(Calibration(scale=1.0))
    assert card.read_eeprom() == b"KVQ-01" + bytes(26)
    assert card.read_calibration() is None
    assert card.write_calibration(Calibration(scale=1.0), replace=True).unit == "V"


def test_read_in_the_unit_and_for_a_duration(open_card):
    card = open_card("gen=1,signal=counter,pace=free")
    card.configure(rate=10000, frame=2)
    card.calibration = Calibration(scale=(0.5, 2.0), offset=(0.0, 1.0), unit="V")
    volts = card.read(samples=8, calibrated=True)
    np.testing.assert_array_equal(volts, [[0.0, 3.0], [1.0, 7.0], [2.0, 11.0], [3.0, 15.0]])
    # 0.01 s at 5000 frames per second per channel: 50 frames.
    assert card.read(seconds=0.01).shape == (50, 2)
    with card.acquire() as run:
        block = next(iter(run))
        np.testing.assert_array_equal(run.calibrated(block), card.calibration.apply(block))
