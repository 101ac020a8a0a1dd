"""Fixtures: the package on a simulated card of the test's choosing.

The simulated card reads KVQUSB_SIMULATE when the library first searches for
a card, so each setting gets the library loaded afresh.
"""

import os
import pathlib
import subprocess

import pytest

import kvqusb
from kvqusb import _library

SOURCE_DIR = pathlib.Path(os.environ.get("KVQUSB_TEST_SOURCE_DIR",
                                         pathlib.Path(__file__).resolve().parents[3]))
BUILD_DIR = pathlib.Path(os.environ.get("KVQUSB_TEST_BUILD_DIR", SOURCE_DIR / "build" / "default"))
TOOL = os.environ.get("KVQUSB_TEST_TOOL", str(BUILD_DIR / "tools" / "kvqusb" / "kvqusb"))

if "KVQUSB_LIBRARY" not in os.environ:
    os.environ["KVQUSB_LIBRARY"] = str(BUILD_DIR / "src" / "libkvqusb.so.1")


@pytest.fixture(scope="session", autouse=True)
def _own_marker(tmp_path_factory):
    # Other test suites on this machine use the card too: a marker directory
    # of our own keeps them from telling us that another process has it.
    if "KVQUSB_MARKER_DIR" not in os.environ:
        os.environ["KVQUSB_MARKER_DIR"] = str(tmp_path_factory.mktemp("marker"))


@pytest.fixture
def simulate(monkeypatch):
    """simulate("gen=1,...") presents that simulated card (None: no setting)
    to a freshly loaded library."""

    def present(setting):
        _library.unload()
        if setting is None:
            monkeypatch.delenv("KVQUSB_SIMULATE", raising=False)
        else:
            monkeypatch.setenv("KVQUSB_SIMULATE", setting)

    yield present
    _library.unload()


@pytest.fixture
def open_card(simulate):
    """open_card("gen=1,...") opens that simulated card; closed afterwards."""
    cards = []

    def opener(setting="gen=2,pace=free"):
        simulate(setting)
        card = kvqusb.open()
        cards.append(card)
        return card

    yield opener
    for card in cards:
        try:
            card.close()
        except kvqusb.Error:
            pass


@pytest.fixture(scope="session")
def tool(tmp_path_factory):
    """Runs the command-line tool (the C interface's own results) on a
    simulated card; returns its stdout."""
    if not os.path.exists(TOOL):
        pytest.skip(f"the command-line tool is not built ({TOOL})")
    marker = tmp_path_factory.mktemp("tool-marker")

    def run(setting, *args, check=True):
        env = dict(os.environ, KVQUSB_SIMULATE=setting, KVQUSB_MARKER_DIR=str(marker))
        done = subprocess.run([TOOL, *args], env=env, capture_output=True, text=True,
                              timeout=60, check=False)
        if check and done.returncode != 0:
            raise AssertionError(f"{TOOL} {' '.join(args)}: {done.stderr}")
        return done

    return run
