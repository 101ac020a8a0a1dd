"""The package's CardRecord against the C compiler's layout of kvqusb.h, for
both pointer widths: the host's (64-bit, 124 bytes) and the 32-bit Windows
DLL's (120 bytes, through mingw-w64)."""

import ctypes
import re
import shutil
import subprocess

import pytest

from kvqusb import _library

from conftest import SOURCE_DIR

FIELDS = [name for name, _ in _library.CardRecord._fields_]
NESTED = ["Link.HighSpeed", "Link.V2.HighSpeed", "Link.V2.StreamFlags", "Link.V2.StreamOption1",
          "Link.V2.StreamOption2"]

LAYOUT_SOURCE = """
#include <stddef.h>
#include "kvqusb.h"
const unsigned int kvq_layout[] = {
  sizeof(CardRecord),
%s
};
"""


def c_layout(compiler, tmp_path):
    """sizeof and every offsetof, read from the compiler's assembly output."""
    lines = "\n".join(f"  offsetof(CardRecord, {name})," for name in FIELDS + NESTED)
    source = tmp_path / "layout.c"
    source.write_text(LAYOUT_SOURCE % lines)
    assembly = subprocess.run(
        [compiler, "-S", "-O0", "-I", str(SOURCE_DIR / "include"), "-o", "-", str(source)],
        check=True, capture_output=True, text=True).stdout
    values = [int(value, 0) for value in re.findall(r"^\s*\.(?:long|int)\s+(\S+)", assembly,
                                                     re.MULTILINE)]
    assert len(values) == 1 + len(FIELDS) + len(NESTED), assembly
    return values


def python_layout(record):
    link = record.Link.offset
    link_type = dict(record._fields_)["Link"]
    v2 = link_type.V2.offset
    v2_type = dict(link_type._fields_)["V2"]
    nested = [link + link_type.HighSpeed.offset] + [
        link + v2 + getattr(v2_type, name).offset
        for name in ("HighSpeed", "StreamFlags", "StreamOption1", "StreamOption2")]
    return [ctypes.sizeof(record)] + [getattr(record, name).offset for name in FIELDS] + nested


@pytest.mark.parametrize("compiler, pointer_bytes, size", [
    ("cc", 8, 124),
    ("i686-w64-mingw32-gcc", 4, 120),
])
def test_record_matches_the_c_layout(compiler, pointer_bytes, size, tmp_path):
    if shutil.which(compiler) is None:
        pytest.skip(f"{compiler} is not installed")
    if compiler == "cc" and ctypes.sizeof(ctypes.c_void_p) != 8:
        pytest.skip("the host compiler's width is this Python's own")
    record = _library.record_type(pointer_bytes)
    assert ctypes.sizeof(record) == size
    assert python_layout(record) == c_layout(compiler, tmp_path)


def test_the_running_process_uses_its_own_width():
    assert ctypes.sizeof(_library.CardRecord) == 116 + ctypes.sizeof(ctypes.c_void_p)
