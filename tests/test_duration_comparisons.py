"""Durations outside a delay: two durations compare and divide in nanoseconds, each duration literal
counting its number as written, exactly unless the source reads a float number in the comparison
or ratio; a ratio of two durations is a float; a duration value used as a number is the whole clock
cycles that a delay of it lasts. Known when compiling and at run time alike, folded or not. Every
program is judged by running it."""
import re

import pytest

from orvane.compiler import CompilationException
from orvane.configurations.runcharter import Runcharter
from vexa_runner import ExecutionError, run

FOLDING = {"folded": None, "not folded": Runcharter(optimizations_to_skip="Foldwork")}


def source(statements):
    return f"OPENQASM 3.0;\nqubit[1] q;\n{statements}\n"


def runs_each_way(statements, n):
    """The runs of `statements`, whose `n` is an integer given in six ways: written as a literal,
    folded or not, as a constant, as a variable, read from an input stream (each folded), and as a
    variable with folding skipped."""
    literal = re.sub(r"\bn\b", f"({n})", statements)
    not_folded = {"runcharter": FOLDING["not folded"]}
    ways = {
        "literal": (literal, {}),
        "literal, not folded": (literal, not_folded),
        "const": (f"const int n = {n};\n{statements}", {}),
        "variable": (f"int n = {n};\n{statements}", {}),
        "stream": (f"input int n;\n{statements}", {"streams": {"n": [n]}}),
        "not folded": (f"int n = {n};\n{statements}", not_folded),
    }
    return {way: run(source(text), **options) for way, (text, options) in ways.items()}


def each_way(statements, name, n):
    """The final value of `name` after `statements` in each way of `runs_each_way`."""
    return {way: found.value(name) for way, found in runs_each_way(statements, n).items()}


@pytest.mark.parametrize(
    "expression, n, ratio",
    [
        ("10ns / 4ns", 0, 2.5),
        ("3us / 2us", 0, 1.5),
        ("100ns / 1us", 0, 0.1),
        ("1us / 1ns", 0, 1000.0),
        ("1ms / 1us", 0, 1000.0),
        ("0.7us / 0.1us", 0, 7.0),
        ("1dt / 4ns", 0, 0.25),
        ("(n * 1ns) / 1ns", 1000, 1000.0),
        ("(n * 0.3ns) / 1ns", 7, 2.1),
        ("1us / (n * 250ns)", 2, 2.0),
        ("(n * 10ns + 5ns) / 10ns", 3, 3.5),
        # Exact until the one division: 1 ns / 3 and back is 1/3 ns over 1/3 ns.
        ("(1ns / 3) / (1ns / n)", 3, 1.0),
        ("(1ns / n) / 1ns", -8, -0.125),
        ("(n * 2.5ns) / 1ns", 0, 0.0),
        # A ratio is a number: it can be multiplied and compared as one.
        ("(10ns / 4ns) * n", 3, 7.5),
        ("float(2 * 50ns / 25ns) + n", 1, 5.0),
    ],
)
def test_the_ratio_of_two_durations_is_a_float_of_their_nanoseconds(expression, n, ratio):
    found = each_way(f"float r = {expression};", "r", n)
    assert found == dict.fromkeys(found, ratio)
    assert all(type(value) is float for value in found.values())


@pytest.mark.parametrize(
    "expression, n, holds",
    [
        ("1ns == 2ns", 0, False),
        ("5ns < 7ns", 0, True),
        ("0.7ns != 2.5ns", 0, True),
        ("2 * 50ns == 100ns", 0, True),
        ("50ns + 50ns == 100ns", 0, True),
        ("1000ns == 1us", 0, True),
        ("0.000001s == 1us", 0, True),
        ("1dt == 1ns", 0, True),
        ("3.99999999999999999ns == 4ns", 0, True),  # the parser reads the number as a double
        ("3ns > 2.9ns", 0, True),
        ("1ns >= 1.1ns", 0, False),
        ("n * 50ns >= 100ns", 1, False),
        ("n * 50ns >= 100ns", 2, True),
        ("n * 0.3ns < 1ns", 3, True),
        ("n * 0.3ns < 1ns", 4, False),
        ("0.1us * n == 0.3us", 3, True),
        # Zero times a duration is a duration of zero, folded or not.
        ("n * 2.5ns == 1.2ns", 0, False),
        ("1.2ns > n * 2.5ns", 0, True),
        # Divided by a number, positive or negative, known now or at run time.
        ("10ns / n < 3.4ns", 3, True),
        ("10ns / n > 3.3ns", 3, True),
        ("10ns / n > -3.4ns", -3, True),
        ("10ns / n <= -3.4ns", -3, False),
        ("1ns / n == 0.5ns", 2, True),
        ("(10ns / 4ns) * 1ns <= 2.5ns", 0, True),
    ],
)
def test_two_durations_compare_in_nanoseconds(expression, n, holds):
    found = each_way(f"bool b = {expression};", "b", n)
    assert found == dict.fromkeys(found, holds)


@pytest.mark.parametrize("folding", list(FOLDING))
def test_durations_compared_in_a_condition_choose_the_branch(folding):
    statements = """
        int taken = 0;
        if (1ns < 2ns) { taken += 1; }
        for int i in [1:3] { if (i * 50ns >= 100ns) { taken += 10; } }
        while (taken * 1us < 0.1ms) { taken += 100; }
    """
    assert run(source(statements), runcharter=FOLDING[folding]).value("taken") == 121


@pytest.mark.parametrize("folding", list(FOLDING))
def test_a_rotation_by_a_ratio_of_durations(folding):
    found = run(source("int n = 4;\nrx(1us / 4us) q[0];\nrx(1us / (n * 1us)) q[0];"),
                runcharter=FOLDING[folding]).operations
    assert found == [("rx", 0.25, 0), ("rx", 0.25, 0)]


@pytest.mark.parametrize("folding", list(FOLDING))
@pytest.mark.parametrize(
    "statements, value",
    [
        # 5.6 ns * 45 is exactly 252 ns, but 251.99999999999997 ns in floats; a float in the
        # source keeps the comparison in floats, whatever folding takes out of it.
        ("bool b = 5.6ns * 45 == 252ns;", True),
        ("float f = 1.0; bool b = 5.6ns * 45 * f == 252ns;", False),
        ("const float F = 1.0; bool b = 5.6ns * 45 * F == 252ns;", False),
        ("bool b = 5.6ns * 45 * 1.0 == 252ns;", False),
        ("const int c = 1; bool b = 5.6ns * int(45.0) * c == 252ns;", False),
        ("float b = (5.6ns * 45) / 4ns;", 63.0),
        ("const float F = 1.0; float b = (5.6ns * 45 * F) / 4ns;", 62.99999999999999),
    ],
)
def test_a_float_in_the_source_keeps_a_comparison_or_ratio_in_floats(statements, value, folding):
    assert run(source(statements), runcharter=FOLDING[folding]).value("b") == value


def test_a_zero_duration_divides_as_zero_does_anywhere():
    with pytest.raises(CompilationException) as caught:
        run(source("float r = 1ns / 0ns;"))
    assert type(caught.value.__cause__) is ZeroDivisionError
    with pytest.raises(CompilationException) as caught:
        run(source("bool b = 10ns / 0 < 1ns;"))
    assert type(caught.value.__cause__) is ZeroDivisionError
    # Known only at run time, the program divides by zero when it runs.
    with pytest.raises((ZeroDivisionError, ExecutionError)):
        run(source("int n = 0;\nfloat r = 1ns / (n * 1ns);"))


def refusal(statements, folding):
    """The error that compiling `statements` raises from the failing pass."""
    with pytest.raises(CompilationException) as caught:
        run(source(statements), runcharter=FOLDING[folding])
    return caught.value.__cause__


INTEGER_ZERO = "integer division or modulo by zero"  # as `int x = 10ns / 0;` is refused
RATIO_ZERO = "division by zero"  # as `float r = 1ns / 0ns;` and `bool b = 10ns / 0 < 1ns;` are


@pytest.mark.parametrize("folding", list(FOLDING))
@pytest.mark.parametrize(
    "statements, text",
    [
        # Exact arithmetic computes `a / (b / n)` as `(a * n) / b`: the zero must not vanish into
        # the numerator. A literal, a constant or an expression of them, folded or not.
        ("float r = 10ns / (10ns / 0);", RATIO_ZERO),
        ("const int k = 0; float r = 2us / (1us / k);", RATIO_ZERO),
        ("float r = 10ns / (10ns / (1 - 1));", RATIO_ZERO),
        ("float r = 1ns / (1ns / (1ns / (1ns / 0)));", RATIO_ZERO),
        ("int n = 1; float r = (n * 10ns) / (10ns / 0);", RATIO_ZERO),
        ("delay[(10ns / (10ns / 0)) * 1ns] q[0];", INTEGER_ZERO),
        ("const int k = 0; delay[(2us / (1us / k)) * 1ns] q[0];", INTEGER_ZERO),
        ("delay[10ns / (10ns / (10ns / (10ns / 0)))] q[0];", INTEGER_ZERO),
        ("int x = (10ns / (10ns / 0)) * 1ns;", INTEGER_ZERO),
        ("const int k = 0; float x = (10ns / (10ns / k)) * 1ns;", INTEGER_ZERO),
        ("bool x = (10ns / (10ns / (1 - 1))) * 1ns;", INTEGER_ZERO),
        ("float x = 10ns / (10ns / (1ns - 1ns));", INTEGER_ZERO),
        ("bool b = (10ns / (10ns / 0)) * 1ns < 1ns;", RATIO_ZERO),
        ("const int k = 0; bool b = 1ns < (2us / (1us / k)) * 1ns;", RATIO_ZERO),
        # A product with a zero factor is zero whatever the other, as folding makes it 0.
        ("int n = 1; float r = 10ns / (10ns / (0 * n));", RATIO_ZERO),
        ("int n = 1; delay[(10ns / (10ns / (n * -0))) * 1ns] q[0];", INTEGER_ZERO),
        # A denominator known to be zero beside one known only at run time.
        ("int n = 1; bool b = 10ns / 0 < n * 1ns / n;", RATIO_ZERO),
        # In floats the divisions stay as written.
        ("delay[(10ns / (10ns / 0)) * 1ns * 1.0] q[0];", "float division by zero"),
    ],
)
def test_a_zero_divisor_known_when_compiling_is_refused_also_inside_a_divisor(statements, text, folding):
    error = refusal(statements, folding)
    assert (type(error), str(error)) == (ZeroDivisionError, text)


@pytest.mark.parametrize("folding", list(FOLDING))
@pytest.mark.parametrize(
    "declaration, streams",
    [("int n = 0;", None), ("input int n;", {"n": [0]})],
    ids=["variable", "stream"],
)
def test_a_divisor_zero_only_at_run_time_is_left_to_the_program(declaration, streams, folding):
    # The program computes `(2000 * n) / 1000` ns: no defined result, but no refusal either.
    statements = f"""{declaration}
        float r = 2us / (1us / n);
        int c = (2us / (1us / n)) * 1ns;
        delay[(2us / (1us / n)) * 1ns] q[0];"""
    found = run(source(statements), streams=streams, runcharter=FOLDING[folding])
    assert (found.value("r"), found.value("c"), found.operations) == (0.0, 0, [("delay", 0, 0)])


TOO_LARGE = "A duration literal too large to compute with: its number is no finite double"


@pytest.mark.parametrize("folding", list(FOLDING))
@pytest.mark.parametrize(
    "statements, column",
    [
        # The parser places the bare duration of a delay at its opening bracket.
        ("delay[1e309ns] q[0];", 6),
        ("delay[1" + "0" * 400 + "ns] q[0];", 6),
        ("delay[2 * 1e309ns * 1.0] q[0];", 11),
        ("int x = 1e309ns;", 9),
        ("int x = -1e309ms;", 10),
        ("float r = 1e309ns / 1ns;", 11),
        ("bool b = 1ns < 1e309us;", 16),
    ],
)
def test_a_duration_literal_whose_number_is_no_finite_double_is_refused_naming_its_place(
        statements, column, folding):
    error = refusal(statements, folding)
    assert (type(error), str(error)) == (OverflowError, f"{TOO_LARGE} (line 3, column {column})")


@pytest.mark.parametrize(
    "statements, value",
    [
        # A duration that is not compared or divided by another keeps its whole cycles.
        ("int x = 100ns;", 25),
        ("int x = 4.004us;", 1001),
        ("int x = 0.7us;", 175),
        # A number beside a duration counts cycles, as in a delay.
        ("bool x = 25 == 100ns;", True),
    ],
)
def test_a_lone_duration_is_its_whole_clock_cycles(statements, value):
    assert run(source(statements)).value("x") == value


@pytest.mark.parametrize(
    "expression, n, cycles",
    [
        # Each literal's whole cycles first would give the number after "not".
        ("5.6ns * n", 45, 63),  # 252 ns, not 45
        ("n * 2ns + 2ns", 1, 1),  # 4 ns, not 0
        ("10ns + n * 10ns", 1, 5),  # 20 ns, not 4
        ("n * 10ns", 3, 7),  # 30 ns, not 6
        ("1us - n * 10ns", 1, 247),  # 990 ns, not 248
        ("n * 1ns", 100, 25),  # not 0
        ("(3ns + 3ns) * n", 3, 4),  # 18 ns, not 3
        ("(7ns / 2) * n", 17, 14),  # 59.5 ns, not 17
        ("0.3ns * n", 40, 3),  # 12 ns, not 0
        ("1.5us / n + 0.5us", 3, 250),  # 1000 ns
        ("(n * 1ns / 4ns) * 3ns", 10, 1),  # the ratio 2.5 stays exact: 7.5 ns, not 0
        # Truncated once, toward zero, known now or at run time.
        ("n * 1ns - 10ns", 1, -2),  # -9 ns, not -3
        ("-(n * 10ns)", 3, -7),
        ("100ns / n", -3, -8),  # -33.3 ns
    ],
)
def test_a_duration_value_used_as_a_number_is_the_whole_cycles_of_its_delay(expression, n, cycles):
    statements = f"int c = {expression};\nfloat r = {expression};\nbool b = {expression};\ndelay[{expression}] q[0];"
    for way, found in runs_each_way(statements, n).items():
        assert (found.value("c"), found.value("r"), found.value("b")) == (cycles, float(cycles), cycles != 0), way
        assert found.operations == [("delay", cycles, 0)], way


@pytest.mark.parametrize(
    "statements, n, value",
    [
        # A number beside a duration is no duration value: the duration in it is used as a number.
        ("int c = n + 50ns;", 3, 15),
        ("int c = n + 50ns;", -20, -8),  # n + 12, though a delay of it lasts -30 ns, -7 cycles
        ("float c = n * 1.0 + 10ns;", 3, 5.0),
        ("bool c = n == 100ns;", 25, True),
        ("bool c = n * 1ns == 100ns;", 100, True),
        ("int c = (n * 10ns + 10ns) + 1;", 1, 6),
        # Folding keeps the sum a number: 0 + 0, times 3, where 9 ns would be 2 cycles.
        ("int c = (n * 3ns + 0) * 3;", 1, 0),
        # Each duration in a product of two durations counts its whole cycles.
        ("int c = n * 10ns * 10ns;", 1, 4),
    ],
)
def test_a_number_beside_a_duration_counts_its_whole_cycles(statements, n, value):
    found = each_way(statements, "c", n)
    assert found == dict.fromkeys(found, value)
    assert all(type(value) is type(found_value) for found_value in found.values())


@pytest.mark.parametrize("folding", list(FOLDING))
@pytest.mark.parametrize(
    "statements, streams, cycles",
    [
        # 5.6 ns * 45 is exactly 252 ns, but 251.99999999999997 ns in floats: a float in the source
        # keeps a duration value in floats, whatever folding takes out of it.
        ("int c = 5.6ns * 45;", None, 63),
        ("float f = 1.0; int c = 5.6ns * 45 * f;", None, 62),
        ("input float f; int c = 5.6ns * 45 * f;", {"f": [1.0]}, 62),
        ("const float F = 1.0; int c = 5.6ns * 45 * F;", None, 62),
        ("int c = 5.6ns * 45 * 1.0;", None, 62),
        ("int c = -(-(5.6ns * 45 * 1.0));", None, 62),
        ("const int k = 1; int c = 5.6ns * int(45.0) * k;", None, 62),
        ("int c = int(1.5) * 5.6ns * 45;", None, 62),
        # The argument of a cast is computed on its own: its ratio is exactly 3.
        ("int c = 4ns * float(0.3ns / 0.1ns);", None, 3),
        # Operation by operation as written: 100.0 ns, and 99.99999999999999 ns.
        ("float f = 10.0; int c = (11ns / 1.1) * f;", None, 25),
        ("float f = 10.0; int c = (f * 11ns) / 1.1;", None, 24),
    ],
)
def test_a_float_in_the_source_keeps_a_duration_value_in_floats(statements, streams, cycles, folding):
    assert run(source(statements), streams=streams, runcharter=FOLDING[folding]).value("c") == cycles


@pytest.mark.parametrize("folding", list(FOLDING))
def test_a_duration_value_is_a_number_wherever_one_is_used(folding):
    statements = """
        array[int, 8] a = {0, 1, 2, 3, 4, 5, 6, 7};
        int n = 3;
        int i = a[n * 10ns];
        int s = 0;
        for int k in [1:n * 2ns + 2ns] { s += k; }
        if (2ns + 2ns > 0) { s += 100; }
        rx(n * 10ns) q[0];
    """
    found = run(source(statements), runcharter=FOLDING[folding])
    assert (found.value("i"), found.value("s")) == (7, 1 + 2 + 100)
    assert found.operations == [("rx", 7, 0)]
