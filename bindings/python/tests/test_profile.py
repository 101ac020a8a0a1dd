"""The package's copies of the card profiles and the fetch loop's stall rule
against the library's own."""

import dataclasses
import json
import os
import pathlib
import subprocess

import pytest

from kvqusb import _card, _profile

from conftest import BUILD_DIR

DUMP = os.environ.get("KVQUSB_TEST_PROFILE_DUMP",
                      str(BUILD_DIR / "bindings" / "python" / "kvqusb_profile_dump"))


@pytest.fixture(scope="module")
def library_table():
    if not pathlib.Path(DUMP).exists():
        pytest.fail(f"the profile dump {DUMP} was not built")
    return json.loads(subprocess.run([DUMP], check=True, capture_output=True, text=True).stdout)


def _as_library_prints(profile):
    row = dataclasses.asdict(profile)
    row["driver_text"] = list(profile.driver_text)
    row["rate"]["rates"] = list(profile.rate.rates)
    row["frame_lengths"] = list(profile.frame_lengths)
    return row


def test_every_profile_field_matches_the_library(library_table):
    theirs = library_table["profiles"]
    assert [p["generation"] for p in theirs] == [p.generation for p in _profile.PROFILES]
    for ours, library in zip(_profile.PROFILES, theirs):
        mine = _as_library_prints(ours)
        assert set(mine) == set(library), ours.name
        for field, value in library.items():
            assert mine[field] == value, f"{ours.name}: {field}"


def test_the_constants_match_the_library(library_table):
    assert _profile.RATE_DEVIATION_WARNING == library_table["rate_deviation_warning"]
    assert _profile.STREAM_FLAG_HALF_RATE == library_table["stream_flag_half_rate"]
    assert _profile.STREAM_FLAG_TWO_CHANNELS == library_table["stream_flag_two_channels"]


def test_the_stall_rule_is_the_fetch_loops(library_table):
    assert _card.STALL_SECONDS == library_table["stall_seconds"]
    for buffer, rate, limit in library_table["stall_limits"]:
        assert _card.stall_limit(buffer, rate) == limit, (buffer, rate)


def test_nearest_rate_and_stream_rate_answer_as_the_library(library_table):
    for case in library_table["nearest"]:
        profile = _profile.profile_for(case["generation"])
        ours = _profile.nearest_rate(profile, case["requested"])
        where = f"V{case['generation']}.x at {case['requested']} Hz"
        assert ours.send == case["send"], where
        assert ours.achieved == case["achieved"], where
        assert ours.deviation == case["deviation"], where
        assert ours.in_range == case["in_range"], where
        assert ours.divider == case["divider"], where
        assert _profile.clock_divider(profile, ours.send) == case["library_divider"], where
        assert _profile.stream_rate(profile, case["requested"],
                                    _profile.STREAM_FLAG_HALF_RATE) == case["stream_half"], where
        assert _profile.stream_rate(profile, case["requested"],
                                    _profile.STREAM_FLAG_TWO_CHANNELS) == case["stream_two"], where


def test_the_nearest_divider_is_the_one_the_library_picks():
    # 10 MHz / 30 exists for 333333 Hz; the library's own rule on the request
    # picks 31.
    v1 = _profile.profile_for(1)
    n = _profile.nearest_rate(v1, 333333)
    assert n.divider == 30 and _profile.clock_divider(v1, n.send) == 30
    assert abs(n.achieved - 333333.33) < 0.01 and abs(n.deviation) < 1e-5
    assert _profile.clock_divider(v1, 333333) == 31


def test_the_card_reads_its_generation_from_the_table(open_card):
    for setting, generation in (("gen=1,pace=free", 1), ("gen=2,pace=free", 2)):
        card = open_card(setting)
        assert card.info.generation == generation
        assert card.info.driver.encode("cp1252") == _profile.profile_for(generation).driver_text
        card.close()
