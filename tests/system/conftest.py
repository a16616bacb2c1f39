import os
import sys

import pytest

sys.path.insert(0, os.path.dirname(__file__))
import kivosys  # noqa: E402


@pytest.fixture
def box(tmp_path):
    """A sandbox running the short-interval kivo twin."""
    kivosys.require_root()
    b = kivosys.Sandbox(tmp_path, os.environ["KIVO_FAST_BIN"])
    yield b
    b.close()


@pytest.fixture
def slowbox(tmp_path):
    """A sandbox running kivo as shipped (long interval): for command-line cases."""
    kivosys.require_root()
    b = kivosys.Sandbox(tmp_path, os.environ["KIVO_BIN"])
    yield b
    b.close()
