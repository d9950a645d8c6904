"""What the Python package's tests share: a socket directory of the run's
own (set before the library makes a window), and the real programs to
stream with (TOLVANE_SENDER, TOLVANE_RECEIVER_PROGRAM, as ctest gives them)."""

import os
import shutil
import signal
import subprocess
import sys
import tempfile

import pytest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "e2e"))
from e2e import GENEROUS, receiver_window_in, wait_for  # noqa: E402,F401  (the end-to-end tests' helpers)

_WINDOW_DIR = tempfile.mkdtemp(prefix="tvpy.", dir="/tmp")
os.environ["TOLVANE_WIN32_DIR"] = _WINDOW_DIR


def pytest_sessionfinish(session, exitstatus):
    shutil.rmtree(_WINDOW_DIR, ignore_errors=True)


def program(variable):
    path = os.environ.get(variable)
    if not path:
        pytest.fail("%s names no program: run these tests through ctest" % variable)
    return path


class Sender:
    """The real sender, streaming to whatever window of class TQuenrith there is."""

    def __init__(self, *options):
        self.process = subprocess.Popen([program("TOLVANE_SENDER")] + list(options), stdin=subprocess.DEVNULL,
                                        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    def stop(self):
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGINT)
            try:
                self.process.wait(timeout=GENEROUS)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        return self.process.returncode

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()
        return False
