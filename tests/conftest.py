import logging
import subprocess
import sys
import textwrap

import pytest
from stravo.vexa._scope_management.scopes_manager import is_inside_scope


@pytest.fixture(autouse=True)
def no_scope_left_open():
    """Every test starts and ends outside any SDK program scope."""
    assert not is_inside_scope()
    yield
    assert not is_inside_scope(), "a program scope was left open"


@pytest.fixture
def log_records(caplog):
    """`log_records(name)` captures the DEBUG and higher records of logger `name` and gives a
    function that returns them as (level, message), once the code under test ran. Every
    message must be finished text: no deferred formatting arguments."""

    def capture(name):
        caplog.set_level(logging.DEBUG, logger=name)

        def collected():
            found = [r for r in caplog.records if r.name == name]
            assert all(r.msg == r.getMessage() and not r.args for r in found)
            return [(r.levelno, r.getMessage()) for r in found]

        return collected

    return capture


@pytest.fixture
def run_isolated():
    """Runs a script in a child interpreter, so that a crash fails the test instead of
    ending the run, and checks the last line that it printed."""

    def run(script, expect):
        result = subprocess.run([sys.executable, "-c", textwrap.dedent(script)],
                                capture_output=True, text=True, timeout=300)
        assert result.returncode == 0, result.stderr[-3000:]
        assert result.stdout.strip().splitlines()[-1:] == [expect], result.stdout[-3000:]

    return run
