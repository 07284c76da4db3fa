"""Shared test setup: `tests/` on sys.path (for `import pml_writer`) and a
fixture that writes captures into the test's temporary directory."""

import itertools
import os
import sys

import pytest

TESTS_DIR = os.path.dirname(os.path.abspath(__file__))
if TESTS_DIR not in sys.path:
    sys.path.insert(0, TESTS_DIR)


@pytest.fixture(autouse=True)
def _own_cache_folder(tmp_path_factory, monkeypatch):
    """Every test keeps its cached work (compiled rules) in a folder of its
    own, not in the user's."""
    monkeypatch.setenv('XDG_CACHE_HOME', str(tmp_path_factory.mktemp('cache')))


@pytest.fixture
def pml_file(tmp_path):
    """Factory: pml_file(capture, name=None) writes a PmlWriter's capture, or
    the given bytes, into tmp_path and returns the file path as text."""
    numbers = itertools.count()

    def make(capture, name=None):
        data = capture if isinstance(capture, (bytes, bytearray)) else capture.to_bytes()
        path = tmp_path / (name or f'capture{next(numbers)}.pml')
        path.write_bytes(bytes(data))
        return str(path)

    return make


@pytest.fixture(scope='session')
def long_capture(tmp_path_factory):
    """A capture of 400,000 events with 300-letter paths (long_captures.py):
    a slow pattern makes a scan of several seconds."""
    from long_captures import long_capture_bytes

    path = tmp_path_factory.mktemp('long') / 'long.pml'
    path.write_bytes(long_capture_bytes())
    return str(path)
