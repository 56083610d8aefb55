"""Whole programs whose expressions reach code generation: a whole register where one value is
needed, delays whose duration is an expression, and integers too large to compute."""
import re
import textwrap

import pytest
from openqasm3 import ast

from orvane.compiler import CompilationException, Compiler
from orvane.configurations.runcharter import Runcharter
from recording_rig import recording_rigsheet
from vexa_runner import operations

# Two registers measured bit by bit, as a user writes them before testing them.
PRELUDE = """
OPENQASM 3.0;
qubit[2] q;
bit[2] flags;
bit[2] other;
int x = 2;
flags[0] = measure q[0];
"""


def compile_text(source, rigsheet=None):
    program = Compiler(rigsheet or recording_rigsheet()).compile(source).result_program
    return str(program.dsl_program)


def generation_failure(source):
    """The error that made the generation pass fail."""
    with pytest.raises(CompilationException) as caught:
        Compiler(recording_rigsheet()).compile(source)
    assert str(caught.value) == 'Pass "Vexa1GenerationPass" failed.'
    return caught.value.__cause__


def statements_after_prelude(text):
    """The program text after the declarations and the measurement of PRELUDE (flags is v1,
    other v2, x v3), up to the saving of the outputs."""
    body = text.split("assign(v1[0], v4)\n", 1)[1]
    return re.split(r"^v\d+ = declare\(int\)$", body, maxsplit=1, flags=re.M)[0]


# --- a whole register where one value is needed ----------------------------------------------


def register_refusal(place, name="flags"):
    return (f"{place} cannot be the whole register or array '{name}'; "
            f"use its elements one by one, such as {name}[0]")


@pytest.mark.parametrize(
    "statement, place, name",
    [
        ("if (flags == 1) { h q[1]; }", "An operand of '=='", "flags"),
        ("while (flags == 0) { h q[1]; }", "An operand of '=='", "flags"),
        ("bool b = flags == 1;", "An operand of '=='", "flags"),
        ("bool b = flags[0] == other;", "An operand of '=='", "other"),
        ("bool b = flags != 1;", "An operand of '!='", "flags"),
        ("bool b = flags > 0;", "An operand of '>'", "flags"),
        ("int i = flags + 1;", "An operand of '+'", "flags"),
        ("int i = x * other;", "An operand of '*'", "other"),
        ("bool b = !flags;", "The operand of '!'", "flags"),
        ("int i = -flags;", "The operand of '-'", "flags"),
        ("if (flags) { h q[1]; }", "The condition of an if statement", "flags"),
        ("if (flags) { } else { h q[1]; }", "The condition of an if statement", "flags"),
        ("while (other) { h q[1]; }", "The condition of a while loop", "other"),
        ("switch (flags) { case 1 { h q[1]; } }", "The target of a switch statement", "flags"),
        ("for int i in [flags:3] { h q[1]; }", "The start of a for-loop range", "flags"),
        ("for int i in [0:flags] { h q[1]; }", "The end of a for-loop range", "flags"),
        ("for int i in [0:other:3] { h q[1]; }", "The step of a for-loop range", "other"),
        ("rx(flags) q[1];", "A parameter of the operation 'rx'", "flags"),
        # A gate's parameters are angles: its argument is converted to a float first.
        ("gate g(a) r { rx(a) r; } g(flags) q[1];", "The argument of a cast to float", "flags"),
        ("int i = int(flags);", "The argument of a cast to int", "flags"),
        ("float f = float(other);", "The argument of a cast to float", "other"),
        ("array[int, 2] arr; int i = arr[flags];", "The index into 'arr'", "flags"),
        ("array[int, 2] arr; arr[other] = 1;", "The index into 'arr'", "other"),
        ("int i = flags;", "The value assigned to 'i'", "flags"),
        ("x = other;", "The value assigned to 'x'", "other"),
        ("bool b = flags;", "The value assigned to 'b'", "flags"),
        ("other[1] = flags;", "The value assigned to 'other[1]'", "flags"),
    ],
)
def test_a_whole_register_where_one_value_is_needed_is_refused_by_name(statement, place, name):
    error = generation_failure(PRELUDE + statement)
    assert type(error) is NotImplementedError
    assert str(error) == register_refusal(place, name)


@pytest.mark.parametrize(
    "statement, args",
    [
        # Operators outside the translator's table are refused first, as before.
        ("int i = flags % 2;", ("Binary expression undefined: ", ast.BinaryOperator["%"])),
        ("int i = ~flags;", ("Unary expression undefined: ", ast.UnaryOperator["~"])),
    ],
)
def test_unsupported_operators_are_reported_before_the_register(statement, args):
    error = generation_failure(PRELUDE + statement)
    assert type(error) is NotImplementedError and error.args == args


def test_single_bits_of_a_register_keep_working():
    source = PRELUDE + """
    int i = flags[1];
    rx(float(flags[0])) q[1];
    bool b = flags[0] == 1;
    if (flags[1] != other[0]) { h q[1]; }
    while (!flags[0]) { flags[0] = measure q[0]; }
    switch (x) { case 1 { h q[1]; } }
    """
    assert statements_after_prelude(compile_text(source)) == textwrap.dedent(
        """\
        s4 = declare_stream()
        v5 = declare(int, 0)
        assign(v5, Cast.to_int(v1[1]))
        align('q1.ro', 'q1.xy')
        align('rx', 'Cast.to_fixed(v1[0])', '1')
        align('q1.ro', 'q1.xy')
        s5 = declare_stream()
        v6 = declare(bool, False)
        assign(v6, (v1[0] == 1))
        if (~(v1[1] == v2[0])):
            align('q1.ro', 'q1.xy')
            align('h $1')
            align('q1.ro', 'q1.xy')
        while (~v1[0]):
            v7 = declare(bool, False)
            align('measure', '0')
            assign(v1[0], v7)
        switch v3 unsafe=True:
            case 1:
                align('q1.ro', 'q1.xy')
                align('h $1')
                align('q1.ro', 'q1.xy')
        """
    )


# --- delay durations ---------------------------------------------------------------------------


def delays_received(statement):
    """What the delay callable received as its number of cycles."""
    received = []
    rigsheet = recording_rigsheet({"delay": lambda cycles, *qubits: received.append(cycles)})
    compile_text(PRELUDE + statement, rigsheet)
    return received


@pytest.mark.parametrize(
    "duration, cycles",
    [
        # A duration written as an expression is converted as a whole, then truncated once.
        ("2 * 50ns", 25),
        ("50ns + 50ns", 25),
        ("3 * 10ns", 7),
        ("2ns * 50", 25),
        ("100ns / 3", 8),
        ("1us - 10ns", 247),
        ("-(3 * 10ns)", -7),
        ("1ns / 1ns * 100ns", 25),
        # A single literal keeps its own truncation.
        ("100ns", 25),
        ("10ns", 2),
        ("4.004us", 1001),
        ("0.7us", 175),
    ],
)
def test_a_known_delay_receives_its_whole_duration_in_integer_cycles(duration, cycles):
    [received] = delays_received(f"delay[{duration}] q[0];")
    assert received == cycles and type(received) is int


@pytest.mark.parametrize(
    "statements, cycles",
    [
        # 6ns is 1.5 cycles: each value of the whole duration is truncated once.
        ("for int i in [1:4] { delay[i * 6ns] q[0]; }", [1, 3, 4, 6]),
        ("for int i in [4:5] { delay[i * 1ns] q[0]; }", [1, 1]),
        ("float f = 1.5; delay[f * 4ns] q[0];", [1]),
        ("int n = 3; delay[n * 10ns + 2ns] q[0];", [8]),
        ("delay[x * 1us / 3] q[0];", [166]),
        # Truncated toward zero: -2.5 cycles last -2.
        ("delay[-(x * 5ns)] q[0];", [-2]),
        ("delay[x * 5ns - 20ns] q[0];", [-2]),
        # A number standing for a duration counts cycles, as in a duration known now.
        ("delay[x + 50ns] q[0];", [14]),
        ("delay[x] q[0];", [2]),
        ("float f = 2.75; delay[f] q[0];", [2]),
        # The ratio of two durations is a number: 200ns / 30ns of 1 cycle.
        ("delay[(x * 100ns) / 30ns * 4ns] q[0];", [6]),
    ],
)
def test_a_delay_known_only_at_run_time_receives_its_whole_cycles_truncated_once(statements, cycles):
    delays = [operation for operation in operations(PRELUDE + statements) if operation[0] == "delay"]
    assert delays == [("delay", count, 0) for count in cycles]
    assert all(type(operation[1]) is int for operation in delays)


# --- integers too large to compute --------------------------------------------------------------


@pytest.mark.parametrize(
    "expression, operation",
    [
        ("1 << 100000", "1 << 100000"),
        ("1 << 8000000000", "1 << 8000000000"),
        ("true << 5000", "true << 5000"),
        ("1 << 4096", "1 << 4096"),
        ("2 ** 5000", "2 ** 5000"),
        # Integers of more than a few hundred digits are written abbreviated, others in full.
        ("(1 << 4000) * (1 << 4000)", "0x10000000\u202600000000 * 0x10000000\u202600000000"),
        ("(1 << 4095) + (1 << 4095)", "0x80000000\u202600000000 + 0x80000000\u202600000000"),
        ("(1 << 1000) ** 5", f"{1 << 1000} ** 5"),
    ],
    ids=["shift", "huge-shift", "truth-value", "one-bit-over", "power", "product", "sum", "written-in-full"],
)
def test_integer_results_beyond_4096_bits_are_refused_before_they_are_printed(expression, operation):
    error = generation_failure(PRELUDE + f"int r = {expression};")
    assert type(error) is OverflowError
    assert str(error) == f"The operation {operation} gives an integer larger than 4096 bits"


@pytest.mark.parametrize("folding", ["folded", "not-folded"])
@pytest.mark.parametrize(
    "expression, error, text",
    [
        ("2 ** 5000", OverflowError, "The operation 2 ** 5000 gives an integer larger than 4096 bits"),
        ("(-2) ** (4000 + 1000)", OverflowError, None),
        ("2 ** x", NotImplementedError, "('Binary expression undefined: ', <BinaryOperator.**: 19>)"),
        ("x ** 5000", NotImplementedError, "('Binary expression undefined: ', <BinaryOperator.**: 19>)"),
    ],
)
def test_power_beyond_4096_bits_is_refused_by_size_and_on_a_run_time_value_as_undefined(
        folding, expression, error, text):
    runcharter = Runcharter(optimizations_to_skip="Foldwork" if folding == "not-folded" else None)
    with pytest.raises(CompilationException) as caught:
        Compiler(recording_rigsheet()).compile(PRELUDE + f"int r = {expression};", runcharter=runcharter)
    assert type(caught.value.__cause__) is error
    if text:
        assert str(caught.value.__cause__) == text


@pytest.mark.parametrize("folding", ["folded", "not-folded"])
@pytest.mark.parametrize(
    "expression, folded, not_folded",
    [
        # One bit beyond the limit is beyond it.
        ("2 ** 4096", "2 ** 4096", "2 ** 4096"),
        ("(-2) ** 4096", "(-2) ** 4096", "(-2) ** 4096"),
        ("3 ** 2585", "3 ** 2585", "3 ** 2585"),
        ("-(2 ** 4096)", "2 ** 4096", "2 ** 4096"),
        ("2 ** (1 << 2000)", "2 ** 0x10000000\u202600000000", "2 ** (1 << 2000)"),
        # A negative base is written in parentheses, folded or not; a negated power without them.
        ("(-2) ** 5001", "(-2) ** 5001", "(-2) ** 5001"),
        ("(-2) ** (4000 + 1000)", "(-2) ** 5000", "(-2) ** (4000 + 1000)"),
        ("-2 ** 5001", "2 ** 5001", "2 ** 5001"),
        ("-2 * (1 << 4095)", "-2 * 0x80000000\u202600000000", "-2 * (1 << 4095)"),
    ],
)
def test_an_integer_power_beyond_4096_bits_by_any_margin_is_refused_with_its_text(
        folding, expression, folded, not_folded):
    runcharter = Runcharter(optimizations_to_skip="Foldwork" if folding == "not-folded" else None)
    with pytest.raises(CompilationException) as caught:
        Compiler(recording_rigsheet()).compile(PRELUDE + f"int r = {expression};", runcharter=runcharter)
    error = caught.value.__cause__
    operation = folded if folding == "folded" else not_folded
    assert type(error) is OverflowError
    assert str(error) == f"The operation {operation} gives an integer larger than 4096 bits"


@pytest.mark.parametrize(
    "expression, assigned",
    [("1 << 4000", str(1 << 4000)), ("(1 << 2048) * (1 << 2047)", str(1 << 4095)),
     ("x << 100000", "(v3 << 100000)"), ("2 ** 4095", str(2 ** 4095)), ("(-2) ** 4095", str(-(2 ** 4095))),
     ("3 ** 2584", str(3 ** 2584))],
    ids=["shift", "product", "sdk", "power", "negative-power", "power-of-three"],
)
def test_integer_results_within_4096_bits_compile(expression, assigned):
    text = statements_after_prelude(compile_text(PRELUDE + f"int r = {expression};"))
    assert text == f"s4 = declare_stream()\nv5 = declare(int, 0)\nassign(v5, {assigned})\n"
