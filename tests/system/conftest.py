import os
import sys

import pytest

sys.path.insert(0, os.path.dirname(__file__))
import kivosys  # noqa: E402


def sandbox(tmp_path, binary_variable):
    kivosys.require_root()
    b = kivosys.Sandbox(tmp_path, os.environ[binary_variable])
    yield b
    b.close()


@pytest.fixture
def box(tmp_path):
    """A sandbox running the short-interval kivo twin."""
    yield from sandbox(tmp_path, "KIVO_FAST_BIN")


@pytest.fixture
def slowbox(tmp_path):
    """A sandbox running kivo as shipped (long interval): for command-line cases."""
    yield from sandbox(tmp_path, "KIVO_BIN")
