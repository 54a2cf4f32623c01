import subprocess
import sys

import pytest


@pytest.fixture
def fresh_interpreters():
    """Runs a script in several fresh interpreters at once, each within a
    time bound; fails the test unless every one prints "done"."""

    def run(script, count=6, seconds=180):
        runs = [subprocess.Popen([sys.executable, "-c", script], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                 text=True) for _ in range(count)]
        try:
            for process in runs:
                out, err = process.communicate(timeout=seconds)
                assert process.returncode == 0 and out.strip() == "done", err
        except subprocess.TimeoutExpired:
            pytest.fail("a fresh interpreter did not finish in time")
        finally:
            for process in runs:
                if process.poll() is None:
                    process.kill()
                    process.communicate()

    return run
