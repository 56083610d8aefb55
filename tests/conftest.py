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
def run_isolated():
    """Runs a script in a child interpreter, so that a crash fails the test instead of
    ending the run, and checks the last line that it printed."""

    def run(script, expect):
        result = subprocess.run([sys.executable, "-c", textwrap.dedent(script)],
                                capture_output=True, text=True, timeout=300)
        assert result.returncode == 0, result.stderr[-3000:]
        assert result.stdout.strip().splitlines()[-1:] == [expect], result.stdout[-3000:]

    return run
