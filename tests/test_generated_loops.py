"""Whole programs with for loops over a range, judged by running them."""
import pytest

from vexa_runner import run

PRELUDE = "OPENQASM 3.0;\nqubit[2] q;\n"


@pytest.mark.parametrize(
    "source, values",
    [
        ("int s = -2; for int i in [5:s:1] { rx(i) q[0]; }", [5, 3, 1]),
        ("int s = 2; for int i in [1:s:5] { rx(i) q[0]; }", [1, 3, 5]),
        ("int s = 2; for int i in [5:s:1] { rx(i) q[0]; }", []),
        ("int s = -1; for int i in [0:s:3] { rx(i) q[0]; }", []),
        ("int s = 0; for int i in [0:s:3] { rx(i) q[0]; }", []),
        ("int s = -3; int e = -4; for int i in [2:s:e] { rx(i) q[0]; }", [2, -1, -4]),
        # A constant step already decides the direction when the program is compiled.
        ("for int i in [2:-2:-2] { rx(i) q[0]; }", [2, 0, -2]),
    ],
)
def test_a_step_known_only_at_run_time_counts_in_the_direction_of_its_sign(source, values):
    assert run(PRELUDE + source).operations == [("rx", value, 0) for value in values]
