"""Runs code in a child interpreter, so that a crash fails a test instead of ending the run."""
import subprocess
import sys


def run_child(code, *flags, cwd=None, timeout=120):
    """Runs `code` with `flags` and returns (exit code, last line printed, stderr).

    Only the last line counts: an editable install may report a rebuild first."""
    out = subprocess.run([sys.executable, *flags, "-c", code], capture_output=True, text=True,
                         cwd=cwd, timeout=timeout)
    lines = out.stdout.strip().splitlines()
    return out.returncode, lines[-1] if lines else "", out.stderr
