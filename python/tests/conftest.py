"""Shared helpers of the kesdb tests.

The tests need libkesdb32: run them with KESDB32_LIBRARY naming the built
library (python/run_tests.sh does). Tests that drive another project's
dBASE tool skip themselves when that tool is missing.
"""

import os
import shutil
import subprocess

import pytest

import kesdb


def have_perl_xbase():
    if shutil.which("perl") is None:
        return False
    return subprocess.run(["perl", "-MXBase", "-e", "1"], capture_output=True).returncode == 0


@pytest.fixture
def folder(tmp_path):
    return tmp_path


@pytest.fixture
def people(tmp_path):
    """A table with text, number and date fields and a memo field."""
    path = os.path.join(tmp_path, "people.dbf")
    with kesdb.Table.create(path, [("NAME", "C", 20), ("AGE", "N", 3), ("NOTE", "M")]) as t:
        yield t
