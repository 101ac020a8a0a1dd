"""Finding and loading the C library, and what happens when it is not there."""

import ctypes
import os
import subprocess
import sys

import numpy as np
import pytest

import kvqusb
from kvqusb import _library


@pytest.fixture
def fresh(monkeypatch):
    _library.unload()
    yield monkeypatch
    _library.unload()


def test_kvqusb_library_names_a_missing_file(fresh, tmp_path):
    missing = str(tmp_path / "libnothere.so.1")
    fresh.setenv("KVQUSB_LIBRARY", missing)
    with pytest.raises(kvqusb.LibraryNotFound) as caught:
        kvqusb.open()
    assert missing in str(caught.value) and "KVQUSB_LIBRARY" in str(caught.value)
    assert isinstance(caught.value, OSError)


def test_kvqusb_library_names_a_file_that_is_no_library(fresh, tmp_path):
    junk = tmp_path / "junk.so"
    junk.write_bytes(b"not an ELF file")
    fresh.setenv("KVQUSB_LIBRARY", str(junk))
    with pytest.raises(kvqusb.LibraryNotFound, match="junk.so"):
        kvqusb.open()


def test_the_default_search_says_what_it_tried(fresh):
    fresh.delenv("KVQUSB_LIBRARY")
    fresh.setattr(_library, "_default_names", lambda: ["libkvqusb-not-installed.so.1"])
    with pytest.raises(kvqusb.LibraryNotFound) as caught:
        kvqusb.message(0)
    text = str(caught.value)
    assert "libkvqusb-not-installed.so.1" in text and "set KVQUSB_LIBRARY" in text


def test_a_library_found_later_is_loaded_then(fresh):
    library = os.environ["KVQUSB_LIBRARY"]
    fresh.setenv("KVQUSB_LIBRARY", library + ".missing")
    with pytest.raises(kvqusb.LibraryNotFound):
        kvqusb.message(0)
    fresh.setenv("KVQUSB_LIBRARY", library)
    assert kvqusb.message(0) == "OK"


@pytest.mark.parametrize("platform, pointer_bytes, loader, name", [
    ("linux", 8, "CDLL", "libkvqusb.so.1"),
    ("linux", 4, "CDLL", "libkvqusb.so.1"),
    ("win32", 4, "WinDLL", "KVQUSBLib.dll"),   # the 32-bit DLL's __stdcall exports
    ("win32", 8, "CDLL", "KVQUSBLib.dll"),
])
def test_calling_convention_and_name_per_platform(monkeypatch, platform, pointer_bytes, loader,
                                                  name):
    monkeypatch.setattr(ctypes, "WinDLL", "WinDLL", raising=False)
    monkeypatch.setattr(ctypes, "CDLL", "CDLL")
    assert _library._loader(platform, pointer_bytes) == loader
    assert _library._default_names(platform) == [name]


def test_plotting_a_file_needs_no_library(tmp_path):
    raw = tmp_path / "a.raw"
    raw.write_bytes((np.arange(4000) % 100 * 300).astype("<i2").tobytes())
    env = dict(os.environ, KVQUSB_LIBRARY=str(tmp_path / "absent.so"))
    done = subprocess.run([sys.executable, "-m", "kvqusb.plot", str(raw), "--rate", "8000",
                           "-o", str(tmp_path / "a.png")], env=env, capture_output=True,
                          text=True, timeout=120, check=False)
    assert done.returncode == 0, done.stderr
    assert (tmp_path / "a.png").stat().st_size > 1000
