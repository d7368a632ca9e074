"""Shared fixtures: the build tree under test and the converter in it.

ICV_BUILD_DIR names the build tree (ctest sets it), whose python/ holds
the package; ICV_SOURCE_DIR the sources.
"""
import os
import pathlib
import subprocess
import sys

import pytest

HERE = pathlib.Path(__file__).resolve().parent
SOURCE_DIR = pathlib.Path(os.environ.get("ICV_SOURCE_DIR", HERE.parent.parent))
BUILD_DIR = pathlib.Path(os.environ.get("ICV_BUILD_DIR", SOURCE_DIR / "build"))

sys.path.insert(0, str(HERE))
if os.environ.get("ICV_PYTHON_PATH", "") != "installed":
    sys.path.insert(0, str(BUILD_DIR / "python"))

import icv  # noqa: E402,F401  registers the codec


@pytest.fixture(scope="session")
def icvconv():
    """Runs the build's icvconv on bytes; returns its output bytes."""
    path = BUILD_DIR / "bin" / "icvconv"
    if not path.exists():
        pytest.skip("icvconv is not built")

    # A sanitizer runtime preloaded for the interpreter is not icvconv's.
    env = {k: v for k, v in os.environ.items() if k != "LD_PRELOAD"}

    def run(data, *args):
        done = subprocess.run([str(path), *args], input=data, capture_output=True, timeout=60, env=env)
        assert done.returncode == 0, done.stderr.decode(errors="replace")
        return done.stdout

    return run
