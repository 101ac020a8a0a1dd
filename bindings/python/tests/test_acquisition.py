"""Acquisitions on the simulated card's counter signal (sample n of the
stream is n mod 65536), free-running unless a test needs the clock."""

import itertools
import os
import signal
import subprocess
import sys
import textwrap
import threading

import numpy as np
import pytest

import kvqusb
from kvqusb import Code


def assert_counter(samples, first=0):
    """Every sample of the stream, in order, from sample number `first`."""
    expected = (np.arange(samples.size, dtype=np.int64) + first) % 65536
    np.testing.assert_array_equal(samples.reshape(-1).view(np.uint16), expected)


@pytest.mark.parametrize("setting, request_, samples", [
    ("gen=1", dict(rate=44100, frame=2), 100_000),     # not a whole number of buffers
    ("gen=1", dict(rate=10000, frame=4), 744 * 3),       # exactly three buffers
    ("gen=2", dict(buffer=16384), 1_000_000),
    ("gen=2", dict(buffer=16384, frame=2, rate=6e6), 10),  # less than one buffer
])
def test_read_gives_every_sample_in_order(open_card, setting, request_, samples):
    card = open_card(setting + ",signal=counter,pace=free")
    parameters = card.configure(**request_)
    x = card.read(samples=samples)
    assert x.dtype == np.int16
    assert x.shape == (samples // parameters.frame, parameters.frame)
    assert_counter(x)
    # The card was stopped: a second read starts the stream anew.
    assert_counter(card.read(samples))


def test_read_configures_the_defaults_when_not_configured(open_card):
    card = open_card("gen=1,signal=counter,pace=free")
    x = card.read(1000)
    assert card.parameters.rate == 100000 and x.shape == (1000, 1)


@pytest.mark.parametrize("samples, kind", [(0, ValueError), (3, ValueError), (2.0, TypeError)])
def test_read_refuses_what_is_no_whole_frame(open_card, samples, kind):
    card = open_card("gen=1,pace=free")
    card.configure(frame=2)
    with pytest.raises(kind):
        card.read(samples)


def test_blocks_follow_each_other_over_a_ring_of_buffers(open_card):
    card = open_card("gen=2,signal=counter,pace=free")
    parameters = card.configure(buffer=16384, frame=2)
    kept = []
    with card.acquire(ring=3) as run:
        blocks = list(itertools.islice(run, 7))
        for block in blocks[-3:]:
            kept.append(block.copy())
    assert run.blocks == 7 and run.lost == 0 and run.overwritten == 0
    assert all(block.shape == (8192, 2) and block.dtype == np.int16 for block in blocks)
    # Block k shares its buffer with block k + ring, and only with it.
    assert np.shares_memory(blocks[0], blocks[3]) and np.shares_memory(blocks[1], blocks[4])
    assert not np.shares_memory(blocks[0], blocks[1])
    for k, block in enumerate(kept, start=4):
        assert_counter(block, first=k * parameters.buffer)
    # The free-running card sends whole transfers, so the driver may hold
    # part of a buffer nobody asked for; the card and the driver agree.
    counters = run.counters
    assert counters.driver_received >= 7 * parameters.buffer
    assert counters.card_sent == counters.driver_received
    assert counters.lost == 0


def test_last_fetches_a_newest_buffer(open_card):
    card = open_card("gen=2,signal=counter,pace=free")
    card.configure(buffer=16384)
    with card.acquire(last=True) as run:
        block = next(iter(run))
    # The newest complete buffer: whole buffers of the stream after its start.
    first = int(block.reshape(-1).view(np.uint16)[0])
    assert first % 16384 == 0
    assert_counter(block, first=first)


def test_an_overrun_shows_in_lost(open_card):
    # The one real-time case: the driver overwrites buffers only while time
    # passes. 12 MS/s into a ring of two 16384-sample buffers: a 30 ms pause
    # loses about twenty buffers.
    card = open_card("gen=2,signal=counter,pace=realtime,ring=2")
    parameters = card.configure(rate=12e6, buffer=16384)
    with card.acquire() as run:
        blocks = iter(run)
        next(blocks)
        threading.Event().wait(0.03)
        after = next(blocks).copy()
        # At least one overrun answer; a slow machine may see a second one
        # before it reads again.
        assert run.overwritten >= 1
        assert run.lost >= run.overwritten * parameters.buffer
    # The block after the gap starts a whole buffer of the stream further on.
    first = int(after.reshape(-1).view(np.uint16)[0])
    assert first % parameters.buffer == 0
    assert_counter(after, first=first)
    assert run.lost == run.counters.lost >= parameters.buffer


@pytest.mark.parametrize("exception", [RuntimeError, KeyboardInterrupt])
def test_the_with_block_stops_the_card_on_an_exception(open_card, exception):
    card = open_card("gen=2,signal=counter,pace=free")
    card.configure(buffer=16384)
    with pytest.raises(exception):
        with card.acquire() as run:
            for k, _ in enumerate(run):
                if k == 2:
                    raise exception()
    assert not run.running
    assert run.counters.driver_received >= 3 * 16384
    assert run.counters.card_sent == run.counters.driver_received
    card.read_register(0x10)  # refused while acquiring


def test_ctrl_c_in_the_loop_stops_the_card(open_card):
    card = open_card("gen=2,signal=counter,pace=free")
    card.configure(buffer=16384)
    with pytest.raises(KeyboardInterrupt):
        with card.acquire() as run:
            for k, _ in enumerate(run):
                if k == 3:
                    os.kill(os.getpid(), signal.SIGINT)
                assert k < 1000, "SIGINT did not arrive"
    assert not run.running and run.counters is not None
    card.read_register(0x10)


def test_ctrl_c_stops_the_card_of_another_process(tmp_path):
    # A client killed by Ctrl-C while it loops: the with-block stops the card
    # and the client reports the stop's counters.
    script = textwrap.dedent("""
        import sys, kvqusb
        with kvqusb.open() as card:
            card.configure(buffer=16384)
            try:
                with card.acquire() as run:
                    for k, block in enumerate(run):
                        if k == 0:
                            print("running", flush=True)
            except KeyboardInterrupt:
                print("stopped", run.running, run.counters.driver_received > 0, flush=True)
    """)
    env = dict(os.environ, KVQUSB_SIMULATE="gen=2,pace=free",
               KVQUSB_MARKER_DIR=str(tmp_path))
    child = subprocess.Popen([sys.executable, "-c", script], env=env, stdout=subprocess.PIPE,
                             text=True)
    try:
        assert child.stdout.readline().strip() == "running"
        child.send_signal(signal.SIGINT)
        out, _ = child.communicate(timeout=30)
    finally:
        child.kill()
    assert out.strip() == "stopped False True"
    assert child.returncode == 0


def test_threads_calling_at_once(open_card):
    card = open_card("gen=1,signal=counter,pace=free")
    expected = {address: card.read_register(address) for address in range(0x10, 0x18)}
    area = card.read_eeprom()
    failures = []

    def worker(seed):
        try:
            for k in range(150):
                address = 0x10 + (seed + k) % 8
                assert card.read_register(address) == expected[address]
                assert card.read_eeprom() == area
                card.write_port(seed)
                card.read_port()
        except Exception as error:  # pylint: disable=broad-except
            failures.append(repr(error))

    threads = [threading.Thread(target=worker, args=(seed,)) for seed in range(6)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    assert failures == []

    # While one thread streams, others use the data port.
    card.configure(rate=500000, buffer=62 * 501)
    with card.acquire() as run:
        threads = [threading.Thread(target=lambda: [card.write_port(7) or card.read_port()
                                                    for _ in range(200)]) for _ in range(4)]
        for thread in threads:
            thread.start()
        blocks = [block.copy() for block in itertools.islice(run, 40)]
        for thread in threads:
            thread.join()
    assert_counter(np.concatenate(blocks))


def test_stop_twice_and_iterate_after_the_stop(open_card):
    card = open_card("gen=2,pace=free")
    card.configure(buffer=16384)
    run = card.acquire()
    next(iter(run))
    counters = run.stop()
    assert run.stop() is counters
    assert list(run) == []
    with pytest.raises(kvqusb.Error) as caught:
        run.read_into(np.empty(16384, np.int16))
    assert caught.value.code == Code.ResTransferNotStarted


def test_closing_the_card_stops_its_acquisition(open_card):
    card = open_card("gen=2,pace=free")
    card.configure(buffer=16384)
    run = card.acquire()
    card.close()
    assert not run.running and run.counters is not None


def test_a_refused_start_leaves_the_running_acquisition_alone(open_card):
    card = open_card("gen=2,signal=counter,pace=free")
    card.configure(buffer=16384)
    other = kvqusb.open()  # the same card through a second object
    other.configure(buffer=16384)
    with card.acquire() as run:
        blocks = iter(run)
        next(blocks)
        with pytest.raises(kvqusb.Error) as caught:
            other.acquire()
        assert caught.value.code == Code.ResTransferStarted
        assert_counter(next(blocks), first=16384)
    assert run.counters.driver_received >= 2 * 16384
    assert run.counters.card_sent == run.counters.driver_received


WRAP = 1 << 32


@pytest.mark.parametrize("raw, floor, estimate, expected", [
    (1000, 0, 0, 1000),                           # no wrap: the counter as it is
    (705691648, 5000658944, 0, 5000658944),       # 4769 buffers of 2**20 fetched
    (100, WRAP + 200, 0, 2 * WRAP + 100),         # never below what was fetched
    (0xFFFFFF00, 0, WRAP + 10, 0xFFFFFF00),       # nearest the clock, below it
    (5, 0, WRAP - 10, WRAP + 5),                  # ... or above it
])
def test_32_bit_counters_unwrap_as_the_cpp_header_does(raw, floor, estimate, expected):
    from kvqusb._card import _unwrap32  # pylint: disable=import-outside-toplevel
    assert _unwrap32(raw, floor, estimate) == expected


def test_counters_stay_right_past_2_to_the_32_samples(open_card):
    card = open_card("gen=2,signal=counter,pace=free")
    parameters = card.configure(buffer=2097152)
    blocks = WRAP // parameters.buffer + 1
    with card.acquire(ring=1) as run:
        for block in run:
            if run.blocks == blocks:
                # The stream is whole up to here: sample n is n mod 65536.
                assert int(block.reshape(-1).view(np.uint16)[0]) == (blocks - 1) * parameters.buffer % 65536
                break
    counters = run.counters
    fetched = blocks * parameters.buffer
    assert fetched > WRAP
    assert counters.raw[2] == counters.driver_received % WRAP
    assert fetched <= counters.driver_received < fetched + 16 * parameters.buffer
    assert counters.card_sent == counters.driver_received
    assert counters.lost == 0 and run.lost == 0
