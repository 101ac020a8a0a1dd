"""Installing the package: pip from the source tree with no network (Debian's
setuptools, no build isolation) and `cmake --install`; both installed
packages must load the library and draw."""

import os
import pathlib
import shutil
import subprocess
import sys

import pytest

from conftest import BUILD_DIR, SOURCE_DIR

SCRIPT = ("import kvqusb, kvqusb.plot; card = kvqusb.open(); "
          "print(card.info.generation, kvqusb.__file__)")


def run(command, env, **kwargs):
    done = subprocess.run(command, env=env, capture_output=True, text=True, timeout=240,
                          check=False, **kwargs)
    assert done.returncode == 0, f"{command}: {done.stdout}\n{done.stderr}"
    return done.stdout


def clean_environment(tmp_path):
    env = {key: value for key, value in os.environ.items()
           if key not in ("PYTHONPATH", "KVQUSB_LIBRARY")}
    env.update(KVQUSB_SIMULATE="gen=1", KVQUSB_MARKER_DIR=str(tmp_path),
               PIP_NO_INDEX="1", PIP_DISABLE_PIP_VERSION_CHECK="1", HOME=str(tmp_path))
    return env


def test_pip_installs_offline_into_a_virtual_environment(tmp_path):
    env = clean_environment(tmp_path)
    venv = tmp_path / "venv"
    run([sys.executable, "-m", "venv", "--system-site-packages", str(venv)], env)
    # A copy of the source, so that the build leaves nothing in the tree.
    source = tmp_path / "source"
    shutil.copytree(SOURCE_DIR / "bindings" / "python", source,
                    ignore=shutil.ignore_patterns("tests", "__pycache__", "*.egg-info", "build"))
    run([str(venv / "bin" / "pip"), "install", "--no-build-isolation", "--no-deps", "-q",
         str(source)], env, cwd=tmp_path)
    env["KVQUSB_LIBRARY"] = os.environ["KVQUSB_LIBRARY"]
    out = run([str(venv / "bin" / "python"), "-c", SCRIPT], env, cwd=tmp_path)
    generation, location = out.split()
    assert generation == "1"
    assert pathlib.Path(location).is_relative_to(venv)
    assert (venv / "bin" / "kvqusb-plot").exists()


def test_cmake_install_puts_the_package_beside_the_library(tmp_path):
    if not (BUILD_DIR / "cmake_install.cmake").exists():
        pytest.skip(f"no CMake build at {BUILD_DIR}")
    prefix = tmp_path / "prefix"
    env = clean_environment(tmp_path)
    run(["cmake", "--install", str(BUILD_DIR), "--prefix", str(prefix)], env)
    installed = sorted(prefix.glob("lib/python3*/dist-packages/kvqusb/__init__.py"))
    assert len(installed) == 1, installed
    packages = installed[0].parents[1]
    env["PYTHONPATH"] = str(packages)
    # No KVQUSB_LIBRARY: the installed package finds the library installed with it.
    out = run([sys.executable, "-c", SCRIPT], env, cwd=tmp_path)
    generation, location = out.split()
    assert generation == "1"
    assert pathlib.Path(location).is_relative_to(packages)
