"""A delay lasts the same number of clock cycles whether the values its duration reads are known
when compiling (written as literals, or constants) or only at run time (variables, or inputs read
from a stream): a duration literal counts its number as written (`0.7us` is 700 ns); without a
float number the duration is exact until the one truncation to whole cycles, also where it is
divided; with one in the source it is computed in floats, operation by operation as written,
whatever folding leaves of it. Every program is judged by running it."""
import math
import random
import re
from dataclasses import dataclass
from fractions import Fraction

import pytest

from orvane.compiler import Compiler
from orvane.configurations.runcharter import Runcharter
from recording_rig import recording_rigsheet
from vexa_runner import run

NS_PER_CYCLE = 4
NS_PER_UNIT = {"dt": 1, "ns": 1, "us": 1000}


def program(declarations, expression):
    return f"OPENQASM 3.0;\nqubit[1] q;\n{declarations}\ndelay[{expression}] q[0];\n"


def cycles_each_way(expression, n, f):
    """The cycles of `delay[expression]`, whose `n` (an int) and `f` (a float) are given in each
    of the four ways, by the way's name."""
    values = {"n": repr(n), "f": repr(f)}
    written = re.sub(r"\b[nf]\b", lambda name: f"({values[name.group()]})", expression)
    ways = {
        "literal": (program("", written), {}),
        "const": (program(f"const int n = {n};\nconst float f = {f!r};", expression), {}),
        "variable": (program(f"int n = {n};\nfloat f = {f!r};", expression), {}),
        "stream": (program("input int n;\ninput float f;", expression),
                   {"streams": {"n": [n], "f": [f]}}),
    }
    found = {}
    for way, (source, options) in ways.items():
        [(name, cycles, qubit)] = run(source, **options).operations
        assert name == "delay" and type(cycles) is int, (way, cycles)
        found[way] = cycles
    return found


def delays(statements, folding, **options):
    """The cycles of every delay that `statements` run, folded or not."""
    runcharter = None if folding == "folded" else Runcharter(optimizations_to_skip="Foldwork")
    source = f"OPENQASM 3.0;\nqubit[1] q;\n{statements}\n"
    found = run(source, runcharter=runcharter, **options).operations
    assert all(name == "delay" and type(cycles) is int for name, cycles, _ in found), found
    return [cycles for _, cycles, _ in found]


FOLDING = ["folded", "not folded"]


# --- the delays a program writes first -----------------------------------------------------------


@pytest.mark.parametrize("folding", FOLDING)
@pytest.mark.parametrize(
    "statements, cycles",
    [
        # A decimal number is the number written, not the float just below it: 700 ns, 175 cycles.
        ("delay[0.1us] q[0];", [25]),
        ("delay[0.3us] q[0];", [75]),
        ("delay[0.6us] q[0];", [150]),
        ("delay[0.7us] q[0];", [175]),
        ("delay[1.3us] q[0];", [325]),
        ("delay[4.6us] q[0];", [1150]),
        ("delay[4.004us] q[0];", [1001]),
        ("delay[0.7ms] q[0];", [175000]),
        ("delay[1e-06s] q[0];", [250]),
        ("delay[0.000001s] q[0];", [250]),
        ("delay[2.5ns] q[0];", [0]),
        # As written up to a double's precision: the parser reads 3.99999999999999999 as 4.0.
        ("delay[3.99999999999999999ns] q[0];", [1]),
        # Multiplied, the whole is truncated once: 12 ns, 2,100 ns, 1,000 ns.
        ("delay[0.3ns * 40] q[0];", [3]),
        ("delay[0.7us * 3] q[0];", [525]),
        ("int n = 3; delay[0.7us * n] q[0];", [525]),
        ("int n = 3; delay[n * 0.3us + 0.1us] q[0];", [250]),
        ("const int n = 3; delay[n * 0.7us] q[0];", [525]),
        # A float variable: 0.5 * 700.0 ns is 87.5 cycles.
        ("float f = 0.5; delay[f * 0.7us] q[0];", [87]),
        # A Ramsey sweep: the wait grows by 175 cycles at each step.
        ("for int i in [1:10] { delay[i * 0.7us] q[0]; }", [175 * i for i in range(1, 11)]),
        ("for int i in [0:2] { delay[0.1us + i * 0.3us] q[0]; }", [25, 100, 175]),
        # The ratio of two durations stays exact within the delay: 0.3 * 1 us is 300 ns.
        ("delay[(0.3ns / 1ns) * 1us] q[0];", [75]),
        ("int n = 3; delay[(n * 1ns / 10ns) * 1500us] q[0];", [112500]),
    ],
)
def test_a_plain_delay_lasts_the_cycles_of_its_numbers_as_written(statements, cycles, folding):
    assert delays(statements, folding) == cycles


def test_a_delay_read_from_an_input_lasts_as_one_written_in_the_program():
    assert delays("input int n;\ndelay[n * 0.7us] q[0];", "folded", streams={"n": [3]}) == [525]


@pytest.mark.parametrize("folding", FOLDING)
@pytest.mark.parametrize(
    "statements, cycles",
    [
        # 5.6 ns * 45 is exactly 252 ns, 63 cycles, but 251.99999999999997 ns in floats.
        ("delay[5.6ns * 45] q[0];", 63),
        ("const int c = 1; delay[5.6ns * 45 * c] q[0];", 63),
        ("int n = 45; delay[5.6ns * n] q[0];", 63),
        # A float in the source keeps the delay in floats, also where folding takes it out (`* 1.0`
        # is dropped, `float(c)` and `int(45.0)` become integers, a float constant its value).
        ("delay[5.6ns * 45 * 1.0] q[0];", 62),
        ("float f = 1.0; delay[5.6ns * 45 * f] q[0];", 62),
        ("const float F = 1.0; delay[5.6ns * 45 * F] q[0];", 62),
        ("const float[64] K = 1; delay[K * 5.6ns * 45] q[0];", 62),
        ("const int c = 1; delay[5.6ns * 45 * float(c)] q[0];", 62),
        ("delay[5.6ns * int(45.0)] q[0];", 62),
        ("int n = 45; delay[5.6ns * n * 1.0] q[0];", 62),
        ("array[float, 1] a = {1.0}; delay[5.6ns * 45 * a[0]] q[0];", 62),
        ("gate wait(t) r { delay[5.6ns * 45 * t] r; } wait(1) q[0];", 62),
        # Also a float inside a cast to int, or inside a comparison.
        ("delay[int(1.5) * 5.6ns * 45] q[0];", 62),
        ("delay[5.6ns * 45 * (1.5 > 1)] q[0];", 62),
        # The argument of a cast is computed on its own: the ratio inside is exactly 3, where
        # floats give 2.9999999999999996 (11.999999999999998 ns, 2 cycles).
        ("delay[4ns * float(0.3ns / 0.1ns)] q[0];", 3),
        ("delay[4ns * (0.3ns / 0.1ns) * 1.0] q[0];", 2),
        # Where floats and exact arithmetic agree, both last the whole cycles of the value.
        ("const float F = 1.0; delay[0.3us * F] q[0];", 75),
        ("const int cn = 1; delay[0.3ns * 40 * float(cn)] q[0];", 3),
        ("int n = 1; delay[0.3ns * 40 * float(n)] q[0];", 3),
        ("const float[64] K1 = 1; delay[K1 * 1e-06s] q[0];", 250),
    ],
)
def test_a_float_in_the_source_decides_the_arithmetic_whatever_folding_leaves(statements, cycles, folding):
    assert delays(statements, folding) == [cycles]


# --- the cases of a duration divided -----------------------------------------------------------


@pytest.mark.parametrize(
    "expression, cycles",
    [
        # 7 ns / 2 is 3.5 ns, not 3: 59.5 ns.
        ("(7ns / 2) * n", 14),
        ("(1.0ns / 2) * n", 2),
        ("-(7ns / 2) * n", -14),
        # Divided by a number known only at run time: 7 * 40 / 17 ns.
        ("7ns / n * 40", 4),
        ("7ns / (2 * n) * 100", 5),
        # Nested divisions: 17 us / 21 * 3.
        ("((n * 1us / 3) / 7) * 3", 607),
        # Sums and differences: 25.5 ns + 2.5 ns; (1.5 ns - 4.25 ns) * 16.
        ("n * 3ns / 2 + 5ns / 2", 7),
        ("(3ns / 2 - n * 1ns / 4) * 16", -11),
        # The ratio of two durations is a number: 8.5 * 10 cycles.
        ("(n * 1ns / 2) / 1ns * 40ns", 85),
        # A number beside a duration counts cycles: (17 + 0.875) * 8.
        ("(n + 7ns / 2) * 8", 143),
        # Divided by a float, or by a float known only at run time.
        ("n * 10ns / 2.5", 17),
        ("(n * 7ns / f) * 2", 23),
        # Without a division, as before.
        ("n * 6ns", 25),
        ("n * 10ns + 2ns", 43),
        ("n + 50ns", 29),
    ],
)
def test_a_divided_duration_lasts_its_exact_cycles_known_now_or_at_run_time(expression, cycles):
    assert cycles_each_way(expression, n=17, f=2.5) == dict.fromkeys(
        ["literal", "const", "variable", "stream"], cycles)


@pytest.mark.parametrize(
    "expression, n, cycles",
    [
        # A float number takes part: floats, as written, in nanoseconds. 11 / 1.1 is 10.0 and
        # 100.0 ns 25 cycles, where 110 / 4.4 would be 24.999999999999996.
        ("(11ns / 1.1) * n", 10, 25),
        ("n * (11ns / 1.1)", 10, 25),
        ("(n * 11ns) / 1.1", 10, 24),  # 110.0 / 1.1 is 99.99999999999999
        # 6 / 0.9 * 9 is 59.99999999999999 ns, where 54 / 3.6 would be 15.0 cycles.
        ("(6ns / 0.9) * n", 9, 14),
        ("(3ns / 2.0) * n", 8, 3),
        ("(2.5ns / (-1.1)) * n", 22, -12),
        # No float number: exact, 26,000 ns, where floats give 25,999.999999999996.
        ("(13us / 3) * n + 13us / 3", 5, 6500),
        ("13us / 3 * (n + 1)", 5, 6500),
        ("((13us / 3) * n) / 2", 6, 3250),
        # A duration literal counts its number as written: 2.5 ns is 5 / 2 ns, 4.004 us is
        # 4004 ns (though the float 4.004 lies just below it), 1001 cycles.
        ("(2.5ns / 3) * n", 24, 5),
        ("n * 4.004us", 1, 1001),
        ("n * 0.7us", 3, 525),
    ],
)
def test_a_duration_with_a_float_is_computed_in_floats_as_written_and_without_one_exactly(
        expression, n, cycles):
    assert cycles_each_way(expression, n=n, f=0.5) == dict.fromkeys(
        ["literal", "const", "variable", "stream"], cycles)


def received_duration(expression):
    """What the delay callable receives for `delay[expression]`, with `int n = 17;`."""
    received = []
    rigsheet = recording_rigsheet({"delay": lambda cycles, *qubits: received.append(cycles)})
    Compiler(rigsheet).compile(program("int n = 17;", expression))
    [duration] = received
    return duration


@pytest.mark.parametrize(
    "expression",
    ["(7ns / 2) * n", "7ns / n * 40", "n * 3ns / 2 + 5ns / 2", "(n * 1ns / 2) / 1ns * 40ns",
     "(n + 7ns / 2) * 8", "-(1us / 3) * n"],
)
def test_a_divided_duration_of_integers_is_computed_in_integers(expression):
    # The hardware's fixed-point type holds only small numbers: nanoseconds stay integers.
    assert received_duration(expression).dtype is int


def test_a_long_sum_of_divided_durations_grows_linearly():
    # Every term is divided twice; the denominators, 2 * 2 and 3 * 2, meet in their least common
    # multiple, 12, however many terms follow: neither the expression nor its denominator grows
    # with each division.
    terms = 100
    expression = "n * 1ns" + "".join(f" + 1ns / {2 + i % 2} / 2" for i in range(terms))
    assert len(str(received_duration(expression))) < 12 * terms
    nanoseconds = 17 + Fraction(terms // 2, 4) + Fraction(terms // 2, 6)
    assert run(program("int n = 17;", expression)).operations == [
        ("delay", int(nanoseconds / NS_PER_CYCLE), 0)]


# --- generated durations -------------------------------------------------------------------------


class Refused(Exception):
    """A generated expression that the comparison leaves out: a division by zero, or two integers
    divided where one is negative (floor and truncation differ there, as for any integer division
    known now and at run time)."""


@dataclass(frozen=True)
class Term:
    """A generated expression: its text, its value (nanoseconds for a duration, the number itself
    for a number) computed exactly and computed in floats operation by operation as written, and
    what it is made of."""

    text: str
    exact: Fraction
    written: object  # in floats where a float takes part, else integers where they are
    duration: bool
    integer: bool = False  # a number of integer type, divided as an integer
    floats: bool = False  # reads a float number: a float literal or `f`
    reads: bool = False  # reads n or f


def combined(text, exact, written, a, b, **kind):
    return Term(text, exact, written, floats=a.floats or b.floats, reads=a.reads or b.reads, **kind)


class Durations:
    """Random durations over literals in several units (fractions of a nanosecond among them), the
    variables `n` (int) and `f` (float), `+ - * /` and negation, with their values for `n` and `f`
    given; with `floats` false, without float numbers."""

    def __init__(self, rng, n, f, floats):
        self.rng = rng
        self.n = n
        self.f = f
        self.floats = floats

    def choice(self, integers, floats):
        return self.rng.choice(integers + floats if self.floats else integers)

    def duration(self, depth):
        rng = self.rng
        if depth == 0 or rng.random() < 0.2:
            value = rng.choice([1, 2, 3, 5, 7, 10, 11, 13, 0.5, 1.5, 2.25, 0.3, 0.7, 1.2, 4.004])
            unit = rng.choice(list(NS_PER_UNIT))
            nanoseconds = Fraction(str(value)) * NS_PER_UNIT[unit]  # the number as written
            return Term(f"{value}{unit}", nanoseconds, float(nanoseconds), True)
        shape = rng.choice(["+", "-", "neg", "number *", "* number", "/ number", "+ number"])
        a = self.duration(depth - 1)
        if shape == "neg":
            return Term(f"-({a.text})", -a.exact, -a.written, True, floats=a.floats, reads=a.reads)
        if shape in ("+", "-"):
            b = self.duration(depth - 1)
            sign = 1 if shape == "+" else -1
            return combined(f"({a.text} {shape} {b.text})", a.exact + sign * b.exact,
                            a.written + sign * b.written, a, b, duration=True)
        b = self.number(depth - 1)
        if shape == "number *":
            return combined(f"({b.text} * {a.text})", b.exact * a.exact, b.written * a.written, a, b,
                            duration=True)
        if shape == "* number":
            return combined(f"({a.text} * {b.text})", a.exact * b.exact, a.written * b.written, a, b,
                            duration=True)
        if shape == "/ number":
            return combined(f"({a.text} / {b.text})", divided(a.exact, b.exact), a.written / b.written, a, b,
                            duration=True)
        # A number beside a duration counts clock cycles.
        return combined(f"({a.text} + {b.text})", a.exact + b.exact * NS_PER_CYCLE,
                        a.written + b.written * NS_PER_CYCLE, a, b, duration=True)

    def number(self, depth):
        rng = self.rng
        if depth == 0 or rng.random() < 0.4:
            leaf = self.choice(["n", 1, 2, 3, 7], ["f", 0.5, 2.5, 1.1, 0.3])
            if leaf == "n":
                return Term("n", Fraction(self.n), self.n, False, integer=True, reads=True)
            if leaf == "f":
                return Term("f", Fraction(self.f), self.f, False, floats=True, reads=True)
            return Term(str(leaf), Fraction(leaf), leaf, False, integer=type(leaf) is int,
                        floats=type(leaf) is float)
        shape = rng.choice(["+", "*", "/", "duration / duration"])
        if shape == "duration / duration":
            a, b = self.duration(depth - 1), self.duration(depth - 1)
            return combined(f"({a.text} / {b.text})", divided(a.exact, b.exact), a.written / b.written, a, b,
                            duration=False)
        a, b = self.number(depth - 1), self.number(depth - 1)
        integer = a.integer and b.integer
        if shape == "+":
            exact, written = a.exact + b.exact, a.written + b.written
        elif shape == "*":
            exact, written = a.exact * b.exact, a.written * b.written
        elif integer:
            if a.exact < 0 or b.exact <= 0:
                raise Refused
            exact = Fraction(a.exact.numerator // b.exact.numerator)
            written = a.written // b.written
        else:
            exact, written = divided(a.exact, b.exact), a.written / b.written
        return combined(f"({a.text} {shape} {b.text})", exact, written, a, b, duration=False,
                        integer=integer)

    def reading(self, depth):
        """A duration that reads `n` or `f`, so that it is known only at run time in two ways."""
        while True:
            try:
                term = self.duration(depth)
            except (Refused, ZeroDivisionError):
                continue
            if term.reads:
                return term


def divided(a, b):
    if b == 0:
        raise Refused
    return Fraction(a) / b


@pytest.mark.parametrize("floats", [False, True], ids=["integers", "floats"])
@pytest.mark.parametrize("seed", range(60))
def test_a_generated_duration_lasts_the_same_known_now_or_at_run_time(seed, floats):
    """Without a float number the duration is exact until the truncation to whole cycles; with
    one it is computed in floats, operation by operation as written, known now as at run time."""
    rng = random.Random(seed)
    # f = 1.0 is folded away as a constant: the source's float still decides.
    n, f = rng.choice([-17, 1, 3, 9, 10, 17, 250]), rng.choice([-2.5, 0.5, 2.5, 3.75, 1.1, 1.0])
    term = Durations(rng, n, f, floats).reading(depth=4)
    cycles = math.trunc(term.written / NS_PER_CYCLE) if term.floats else math.trunc(term.exact / NS_PER_CYCLE)
    found = cycles_each_way(term.text, n, f)
    assert found == dict.fromkeys(["literal", "const", "variable", "stream"], cycles), (term.text, n, f)
