"""A value takes the type of what stores it: variables, array cells, loop variables, whole
registers of bits (which take an integer's bits) and input values. Judged by running the
compiled program."""
import logging

import pytest

from orvane.compiler import CompilationException
from vexa_runner import run

HEADER = "OPENQASM 3.0;\nqubit[2] q;\n"


def final(source, name, **kwargs):
    return run(HEADER + source, **kwargs).value(name)


def generation_failure(source, **kwargs):
    with pytest.raises(CompilationException) as caught:
        run(HEADER + source, **kwargs)
    assert str(caught.value) == 'Pass "Vexa1GenerationPass" failed.'
    return caught.value.__cause__


@pytest.mark.parametrize(
    "source, name, value",
    [
        ("int x = 1.7;", "x", 1),
        ("int x = -1.7;", "x", -1),
        ("uint u = 3.9;", "u", 3),
        ("float f = 2;", "f", 2.0),
        ("bool b = 0.0;", "b", False),
        ("bit f = 2;", "f", True),
        ("bit f = 2; bool same = f == 1;", "same", True),
        ("bit[2] c; c[0] = 3;", "c", [True, False]),
        ("bit[2] c; c[0] = 3; bool same = c[0] == 1;", "same", True),
        ("array[bool, 2] a; a[0] = 1;", "a", [True, False]),
        ("array[int, 2] a = {1.7, -2.2};", "a", [1, -2]),
        ("array[float, 2] a = {1, true};", "a", [1.0, 1.0]),
        # Known only at run time: converted by the SDK.
        ("float y = 2.7; int i = y;", "i", 2),
        ("float y = -2.7; int i; i = y;", "i", -2),
        ("int n = 2; bool b = n;", "b", True),
        ("int n = 3; float f = n;", "f", 3.0),
        ("bool t = true; int i = t;", "i", 1),
        ("array[int, 2] a; float y = 2.5; a[1] = y;", "a", [0, 2]),
        ("int s = 0; for int v in {1.7, 2.2} { s = s + v; }", "s", 3),
        ("float s = 0.0; for float v in {1, 2} { s = s + v / 2; }", "s", 1.5),
        ("float s = 0.0; for float v in [0:2] { s = s + v / 2; }", "s", 1.5),
    ],
)
def test_a_value_takes_the_type_of_what_stores_it(source, name, value):
    found = final(source, name)
    assert found == value and type(found) is type(value)


def test_values_of_the_stored_type_keep_their_generated_code():
    text = str(run(HEADER + "int a = 3; int b = a + 1; float f = 1.5; float g = f * 2; bool c = a > b;")
               .program.dsl_program)
    assigned = [line for line in text.splitlines() if line.startswith("assign")]
    assert assigned == ["assign(v1, 3)", "assign(v2, (v1 + 1))", "assign(v3, 1.5)",
                        "assign(v4, (v3 * 2))", "assign(v5, (v1 > v2))"]


@pytest.mark.parametrize(
    "declaration, inputs, streams, name, value",
    [
        ("input int k;", {"k": 2.5}, None, "k", 2),
        ("input bool k;", {"k": 3}, None, "k", True),
        ("input float k;", {"k": 2}, None, "k", 2.0),
        ("input int x; bool b = x;", None, {"x": [2]}, "b", True),
        ("input float y; int i = y;", None, {"y": [2.7]}, "i", 2),
        ("input bit[3] g;", {"g": 6}, None, "g", [False, True, True]),
    ],
)
def test_input_values_take_the_type_of_their_variable(declaration, inputs, streams, name, value):
    found = final(declaration, name, inputs=inputs, streams=streams)
    assert found == value and type(found) is type(value)


# --- whole registers of bits ---------------------------------------------------------------------


@pytest.mark.parametrize(
    "source, bits",
    [
        ("bit[3] g = 5;", [1, 0, 1]),
        ("bit[3] g; g = 6;", [0, 1, 1]),
        ("bit[3] g = 9;", [1, 0, 0]),
        ("bit[2] g = -1;", [1, 1]),
        ("bit[4] g = -3;", [1, 0, 1, 1]),
        ("const int n = 4; bit[3] g = n;", [0, 0, 1]),
        ("bit[3] g = 0;", [0, 0, 0]),
        ("bit[3] g = true;", [1, 0, 0]),
        ("int n = 5; bit[3] g; g = n;", [1, 0, 1]),
        ("int n = -2; bit[3] g = n;", [0, 1, 1]),
        ("int n = 12; bit[3] g = n;", [0, 0, 1]),
    ],
)
def test_a_bit_register_takes_the_bits_of_an_integer(source, bits):
    assert final(source, "g") == [bool(b) for b in bits]


@pytest.mark.parametrize(
    "measured, copied",
    [((True, False), [True, False]), ((False, True), [False, True])],
)
def test_a_register_assigned_to_a_register_of_its_size_is_copied_cell_by_cell(measured, copied):
    source = """
    bit[2] g;
    g[0] = measure q[0];
    g[1] = measure q[1];
    bit[2] h = g;
    array[bool, 2] k;
    k = h;
    g[0] = !g[0];
    """
    result = run(HEADER + source, measurements=measured)
    assert result.value("h") == copied and result.value("k") == copied


@pytest.mark.parametrize(
    "source, error_type, text",
    [
        ("bit[3] g; bit[2] h = g;", ValueError,
         "The register or array 'g' holds 3 values and cannot be assigned to 'h', which holds 2"),
        ("array[int, 2] a; array[int, 3] b; b = a;", ValueError,
         "The register or array 'a' holds 2 values and cannot be assigned to 'b', which holds 3"),
        ("bool b = true; bit[3] g = b;", NotImplementedError,
         "The whole register or array 'g' cannot be assigned a truth value known only at run time; "
         "assign its elements one by one, such as g[0]"),
        ("bit[2] g; g = measure q[0];", NotImplementedError,
         "The whole register or array 'g' cannot be assigned a truth value known only at run time; "
         "assign its elements one by one, such as g[0]"),
        ("float f = 1.5; bit[3] g = f;", NotImplementedError,
         "The whole register or array 'g' cannot be assigned a float; "
         "assign its elements one by one, such as g[0]"),
        ("bit[3] g = 2.5;", NotImplementedError,
         "The whole register or array 'g' cannot be assigned a float; "
         "assign its elements one by one, such as g[0]"),
    ],
)
def test_values_a_register_cannot_hold_are_refused_naming_it(source, error_type, text):
    error = generation_failure(source)
    assert type(error) is error_type and str(error) == text


# --- integers beyond 4096 bits -------------------------------------------------------------------

HUGE = "0x" + "f" * 3500


@pytest.mark.parametrize(
    "source",
    [
        f"int n = {HUGE};",
        f"int n; n = 2 * {HUGE};",
        f"rx({HUGE}) q[0];",
        f"int s; for int i in {{1, {HUGE}}} {{ s = i; }}",
        f"bit[{HUGE}] b;",
        f"x q[{HUGE}];",
        f"int n = 0x{'f' * 3750} + 1;",
        f"int n = int({HUGE});",
    ],
    ids=["value", "operand", "parameter", "set", "size", "qubit", "unprintable", "cast"],
)
def test_integer_literals_beyond_4096_bits_are_refused_and_never_folded(source, caplog):
    error = generation_failure(source)
    assert not [r for r in caplog.records if r.levelno >= logging.WARNING]
    assert type(error) is OverflowError
    assert str(error).startswith("The integer literal 0xffffffff\u2026ffffffff has ")
    assert str(error).endswith(" bits, more than the limit of 4096 bits")


def test_integer_literals_up_to_4096_bits_compile():
    assert final(f"int n = 0x{'f' * 1024};", "n") == (1 << 4096) - 1


@pytest.mark.parametrize(
    "declaration, value, bits",
    [("input int k;", 1 << 5000, 5001), ("input int k;", -(1 << 4096), 4097),
     ("input array[int, 2] k;", [1, 1 << 4200], 4201)],
)
def test_input_values_beyond_4096_bits_are_refused(declaration, value, bits):
    error = generation_failure(declaration, inputs={"k": value})
    assert type(error) is OverflowError
    assert str(error) == f"The value given for 'k' has {bits} bits, more than the limit of 4096 bits"
