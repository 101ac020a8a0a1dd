"""Listing and choosing cards, who holds the library, and letting go of it."""

import os
import subprocess
import sys
import textwrap

import pytest

import kvqusb
from kvqusb import _library

from conftest import TOOL


def test_the_listing_names_the_card_and_a_choice_takes_only_it(simulate):
    simulate("gen=1,serial=31,pace=free")
    cards = kvqusb.list_cards()
    assert len(cards) == 1
    card = cards[0]
    assert card.path == "sim:0:vid_fff0&pid_00f1"
    assert (card.generation, card.state, card.usable) == (1, "usable", True)
    assert (card.serial, card.firmware, card.why) == (31, kvqusb.Version(1, 0), "")
    with kvqusb.open(device=card.path) as chosen:
        assert chosen.info.serial == 31
    with kvqusb.open(serial=31) as chosen:
        assert chosen.info.generation == 1
    with pytest.raises(kvqusb.Error) as refused:
        kvqusb.open(serial=32)
    assert refused.value.code == kvqusb.Code.ResNotConnected
    assert "serial number 32" in str(refused.value)
    with pytest.raises(kvqusb.Error) as absent:
        kvqusb.open(device="sim:5:vid_fff0&pid_00f1")
    assert absent.value.code == kvqusb.Code.ResNotConnected
    with pytest.raises(kvqusb.Error) as bad:
        kvqusb.open(device="not a card")
    assert bad.value.code == kvqusb.Code.ResBadParameter
    with pytest.raises(ValueError):
        kvqusb.open(device=card.path, serial=31)
    # No choice: the library's own search again.
    with kvqusb.open() as any_card:
        assert any_card.info.serial == 31


def test_release_stops_and_closes_every_card_and_unloads(simulate):
    simulate("gen=2,pace=free")
    card = kvqusb.open()
    card.configure()
    run = card.acquire()
    next(iter(run))
    kvqusb.release()
    assert card.closed
    assert not run.running
    assert not _library.loaded()
    with kvqusb.open(release=True) as again:
        assert again.info.generation == 2
    assert not _library.loaded(), "the with-block released the library"


_HOLDER = textwrap.dedent("""
    import sys, kvqusb
    card = kvqusb.open()
    print("holding", flush=True)
    sys.stdin.readline()
    kvqusb.release()
    print("released", flush=True)
    sys.stdin.readline()
""")


@pytest.fixture
def holder(monkeypatch, tmp_path):
    """A second Python process that holds the library on a simulated card;
    its stdin lines make it release, then end."""
    monkeypatch.setenv("KVQUSB_SIMULATE", "gen=1,pace=free")
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    process = subprocess.Popen([sys.executable, "-c", _HOLDER], stdin=subprocess.PIPE,
                               stdout=subprocess.PIPE, text=True, env=env)
    assert process.stdout.readline() == "holding\n"
    yield process
    process.stdin.close()
    process.wait(timeout=30)


def test_a_second_process_is_told_who_holds_the_library_and_gets_it_after_release(
        simulate, holder):
    simulate("gen=1,pace=free")
    with pytest.raises(kvqusb.Error) as refused:
        kvqusb.open()
    error = refused.value
    assert error.code == kvqusb.Code.ResOtherProcess
    program = os.path.basename(sys.executable)
    assert error.holder == (holder.pid, program, f"process {holder.pid} ({program})")
    assert f"process {holder.pid} ({program}) has the library loaded" in str(error)
    assert kvqusb.other_process()[0] == holder.pid
    listed = kvqusb.list_cards()
    assert [card.state for card in listed] == ["other_process"]
    assert listed[0].holder_pid == holder.pid

    if os.path.exists(TOOL):
        tool = subprocess.run([TOOL, "info"], capture_output=True, text=True, timeout=60,
                              check=False)
        assert tool.returncode == 1
        assert tool.stderr == ("kvqusb: Another process uses KVQ USB A/D card! (code 2): "
                               f"process {holder.pid} ({program}) has the library loaded\n")

    holder.stdin.write("\n")
    holder.stdin.flush()
    assert holder.stdout.readline() == "released\n"
    with kvqusb.open() as card:
        assert card.info.generation == 1


OLDER_LIBRARY = os.environ.get("KVQUSB_TEST_OLDER_LIBRARY", "")

_ON_OLDER = textwrap.dedent("""
    import kvqusb
    try:
        kvqusb.open()
    except kvqusb.Error as error:
        print("open", error.code, error.holder)
    for call in (kvqusb.list_cards, lambda: kvqusb.open(serial=1)):
        try:
            call()
        except kvqusb.NeedsNewerLibrary as error:
            print("needs", error)
    print("holder", kvqusb.other_process())
""")


@pytest.mark.skipif(not os.path.exists(OLDER_LIBRARY), reason="no library of the eighteen built")
def test_an_older_library_still_opens_and_says_choosing_needs_a_newer_one():
    env = dict(os.environ, KVQUSB_LIBRARY=OLDER_LIBRARY, PYTHONPATH=os.pathsep.join(sys.path))
    done = subprocess.run([sys.executable, "-c", _ON_OLDER], capture_output=True, text=True,
                          env=env, timeout=60, check=True)
    lines = done.stdout.splitlines()
    assert lines[0] == "open 1 None", done.stdout  # the older library's own answer: no card
    assert lines[1].startswith("needs listing the cards needs a newer kvqusb library")
    assert lines[2].startswith("needs choosing a card needs a newer kvqusb library")
    assert lines[3] == "holder None"
