"""A value takes the type of what stores it: variables, array cells, loop variables, whole
registers of bits (which take an integer's bits) and input values. Judged by running the
compiled program."""
import array
import logging
import textwrap
from pathlib import Path

import pytest
from stravo import vexa

from orvane.compiler import CompilationException, Compiler
from recording_rig import recording_rigsheet
from childrun import run_child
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


def bits_of(value, size):
    return [bool((value >> i) & 1) for i in range(size)]


# A register of more than 64 cells is written by one loop over its cells.
@pytest.mark.parametrize("size", [3, 64, 65, 200])
@pytest.mark.parametrize("value", [0, 5, -6, 2**63 + 1, -(2**70)])
@pytest.mark.parametrize(
    "source",
    ["bit[{size}] g = {value};", "int n = {value}; bit[{size}] g = n;",
     "int n = {value}; bit[{size}] g; g = n + 0;", "bit[{size}] g; g = 1; g = {value};"],
    ids=["known", "variable", "expression", "reassigned"],
)
def test_registers_of_every_size_take_the_bits_of_an_integer(source, size, value):
    assert final(source.format(size=size, value=value), "g") == bits_of(value, size)


@pytest.mark.parametrize("size", [2, 70])
@pytest.mark.parametrize(
    "statement, value",
    [("c = c[0] + 1;", 2), ("int k = 1; c = c[0] + k;", 2), ("c = c[1] * 4 + c[0] - 8;", -7),
     ("c = -c[0];", -1)],
)
def test_a_value_that_reads_the_register_is_computed_before_any_cell_changes(size, statement, value):
    # c starts as 1: c[0] is set, every other cell clear.
    assert final(f"bit[{size}] c = 1; {statement}", "c") == bits_of(value, size)


@pytest.mark.parametrize("size", [2, 70])
def test_a_copy_of_a_register_converts_each_cell(size):
    source = f"""
    bit[{size}] g = 5;
    bit[{size}] h = g;
    array[int, {size}] i = g;
    array[float, {size}] f = i;
    array[bool, {size}] b = f;
    g = 2;
    """
    ran = run(HEADER + source)
    assert ran.value("h") == bits_of(5, size) and ran.value("b") == bits_of(5, size)
    assert ran.value("i") == [int(bit) for bit in bits_of(5, size)]
    assert ran.value("f") == [float(bit) for bit in bits_of(5, size)]
    assert ran.value("g") == bits_of(2, size)


@pytest.mark.parametrize(
    "source",
    ["bit[{size}] g = 5;", "int k = 5; bit[{size}] g = k;", "bit[{size}] a; bit[{size}] b = a;",
     "array[int, {size}] a; array[float, {size}] b = a;", "input bit[{size}] g;"],
)
def test_the_recorded_program_does_not_grow_with_the_register(source):
    def statements(size):
        compiled = Compiler(recording_rigsheet()).compile(HEADER + source.format(size=size), inputs={"g": 5})
        return len(str(compiled.result_program.dsl_program).splitlines())

    assert statements(100) == statements(100_000)


def test_filling_a_register_of_a_million_cells_takes_little_time_and_memory():
    code = textwrap.dedent("""
        import resource, time
        resource.setrlimit(resource.RLIMIT_AS, (1 << 30, 1 << 30))
        from orvane.compiler import Compiler
        from recording_rig import recording_rigsheet
        sources = ["bit[1000000] g = 5;", "int k = 5; bit[1000000] g = k;",
                   "bit[1000000] a; bit[1000000] b = a;"]
        for source in sources:
            start = time.perf_counter()
            Compiler(recording_rigsheet()).compile(source)
            assert time.perf_counter() - start < 5, source
        print(resource.getrusage(resource.RUSAGE_SELF).ru_maxrss // 1024)
    """)
    status, last_line, errors = run_child(code, cwd=Path(__file__).parent, timeout=60)
    assert status == 0, errors[-3000:]
    assert int(last_line) < 300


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


# --- input values ----------------------------------------------------------------------------------


class HugeWhenInteger(float):
    """A float whose integer is far beyond the size limit."""

    def __int__(self):
        return 1 << 1_000_000


@pytest.mark.parametrize(
    "declaration, value, stored",
    [
        ("input array[int, 3] k;", (2.7, 2, 3), [2, 2, 3]),
        ("input bit[4] k;", (2, 0, 5, 1), [True, False, True, True]),
        ("input array[float, 2] k;", [1, True], [1.0, 1.0]),
        ("input bit[3] k;", 6, [False, True, True]),
        ("input int k;", True, 1),
        # any sequence is taken as a list
        ("input array[bool, 3] k;", range(3), [False, True, True]),
        ("input array[int, 3] k;", array.array("d", [1.5, 2.5, -3.5]), [1, 2, -3]),
        # one number: its bits in a bit register, its truth value in every cell of an array of bool
        ("input bit[3] k;", 2, [False, True, False]),
        ("input array[bool, 3] k;", 2, [True, True, True]),
        ("input array[bool, 3] k;", 2.5, [True, True, True]),
        ("input array[bool, 3] k;", 0, [False, False, False]),
        ("input array[bit, 2] k;", 2, [True, True]),
    ],
)
def test_input_values_of_every_shape_are_stored_as_their_variable_stores_them(declaration, value, stored):
    def types(values):
        return [type(v) for v in values] if isinstance(values, list) else type(values)

    found = final(declaration, "k", inputs={"k": value})
    assert found == stored and types(found) == types(stored)


@pytest.mark.parametrize(
    "declaration, value, error_type, text",
    [
        ("input array[int, 3] k;", (1 << 1_000_000, 2, 3), OverflowError,
         "The value given for 'k' has 1000001 bits, more than the limit of 4096 bits"),
        ("input array[int, 3] k;", [[2], 2, 3], TypeError,
         "The value given for 'k' must be a number or a list of numbers; it holds a list"),
        ("input array[int, 3] k;", [(1 << 1_000_000,), 2, 3], TypeError,
         "The value given for 'k' must be a number or a list of numbers; it holds a tuple"),
        ("input array[int, 3] k;", [1, 2], ValueError, "The value given for 'k' holds 2 values, but 'k' holds 3"),
        ("input bit[3] k;", (1, 2, 3, 4), ValueError, "The value given for 'k' holds 4 values, but 'k' holds 3"),
        ("input int k;", [1], TypeError, "The value given for 'k' must be a number, not a list"),
        ("input array[int, 3] k;", range(10), ValueError, "The value given for 'k' holds 10 values, but 'k' holds 3"),
        ("input array[int, 3] k;", range(10**30), ValueError,
         "The value given for 'k' holds 1000000000000000000000000000000 values, but 'k' holds 3"),
        ("input array[bool, 3] k;", range(2), ValueError, "The value given for 'k' holds 2 values, but 'k' holds 3"),
        ("input array[int, 3] k;", {1, 2, 3}, TypeError,
         "The value given for 'k' must be a number or a list of numbers, not a set"),
        ("input array[int, 3] k;", {0: 1, 1: 2, 2: 3}, TypeError,
         "The value given for 'k' must be a number or a list of numbers, not a dict"),
        ("input array[int, 3] k;", iter([1, 2, 3]), TypeError,
         "The value given for 'k' must be a number or a list of numbers, not a list_iterator"),
        ("input bit[3] k;", "101", TypeError, "The value given for 'k' must be a number or a list of numbers, not a str"),
        ("input array[int, 2] k;", [1, "2"], TypeError,
         "The value given for 'k' must be a number or a list of numbers; it holds a str"),
        ("input array[int, 2] k;", [1, {2}], TypeError,
         "The value given for 'k' must be a number or a list of numbers; it holds a set"),
        ("input int k;", "1", TypeError, "The value given for 'k' must be a number, not a str"),
        ("input int k;", {1}, TypeError, "The value given for 'k' must be a number, not a set"),
        ("input bit[3] k;", 2.5, NotImplementedError,
         "The whole register or array 'k' cannot be assigned a float; assign its elements one by one, such as k[0]"),
        ("input int k;", HugeWhenInteger(2.0), OverflowError,
         "The value given for 'k' has 1000001 bits, more than the limit of 4096 bits"),
        ("input array[int, 1] k;", [HugeWhenInteger(2.0)], OverflowError,
         "The value given for 'k' has 1000001 bits, more than the limit of 4096 bits"),
        ("input int k;", float("nan"), ValueError,
         "The value given for 'k' cannot be converted to int: cannot convert float NaN to integer"),
        ("input int k;", float("-inf"), OverflowError,
         "The value given for 'k' cannot be converted to int: cannot convert float infinity to integer"),
        ("input float k;", 1 << 2000, OverflowError,
         "The value given for 'k' cannot be converted to float: int too large to convert to float"),
    ],
)
def test_input_values_that_their_variable_cannot_take_are_refused_naming_it(declaration, value, error_type, text):
    error = generation_failure(declaration, inputs={"k": value})
    assert type(error) is error_type and str(error) == text


@pytest.mark.parametrize(
    "declaration, cells, error_type, text",
    [
        ("input array[int, 3] k;", 3, None, "assign(v2[2], v1[2])"),
        ("input array[int, 100] k;", 3, ValueError, "The value given for 'k' holds 3 values, but 'k' holds 100"),
        ("input array[int, 5] k;", 3, ValueError, "The value given for 'k' holds 3 values, but 'k' holds 5"),
        ("input array[int, 3] k;", 5, ValueError, "The value given for 'k' holds 5 values, but 'k' holds 3"),
        ("input int k;", 3, TypeError, "The value given for 'k' must be a number, not a VexaArrayVariable"),
    ],
)
def test_an_sdk_array_given_for_an_input_is_taken_only_at_the_arrays_size(declaration, cells, error_type, text):
    """Compiling inside the caller's scope, an input may be given one of the caller's arrays."""
    with vexa.program() as caller:
        given = vexa.declare(int, value=[7] * cells)
        try:
            Compiler(recording_rigsheet()).compile(HEADER + declaration, inputs={"k": given})
        except CompilationException as failure:
            error = failure.__cause__
        else:
            error = None
    if error_type is None:
        assert error is None and text in str(caller)
    else:
        assert type(error) is error_type and str(error) == text


@pytest.mark.parametrize(
    "source, error_type, text",
    [
        ("int x = 1e400;", OverflowError,
         "The value assigned to 'x' cannot be converted to int: cannot convert float infinity to integer"),
        ("array[int, 2] a; a[1] = -1e400;", OverflowError,
         "The value assigned to 'a[1]' cannot be converted to int: cannot convert float infinity to integer"),
        ("int s; for int i in {1, 1e400} { s = i; }", OverflowError,
         "A value of the loop variable 'i' cannot be converted to int: cannot convert float infinity to integer"),
    ],
)
def test_numbers_without_a_value_of_their_variables_type_are_refused_naming_it(source, error_type, text):
    error = generation_failure(source)
    assert type(error) is error_type and str(error) == text


# --- array cells -----------------------------------------------------------------------------------


@pytest.mark.parametrize(
    "source, name, value",
    [
        ("array[int, 3] a = {1, 2, 3}; int x = a[-1];", "x", 3),
        ("array[int, 3] a = {1, 2, 3}; int x = a[-3];", "x", 1),
        ("bit[3] c; c[-1] = 1;", "c", [False, False, True]),
        ("array[float, 2] a; a[-2] = 2;", "a", [2.0, 0.0]),
        ("array[int, 3] a = {1, 2, 3}; int i = 2; int x = a[i];", "x", 3),
    ],
)
def test_a_negative_index_known_when_compiling_counts_from_the_end(source, name, value):
    assert final(source, name) == value


@pytest.mark.parametrize(
    "source, text",
    [
        ("array[int, 3] a; int x = a[3];", "The index 3 is out of range for 'a', which holds 3 values"),
        ("array[int, 3] a; int x = a[-4];", "The index -4 is out of range for 'a', which holds 3 values"),
        ("bit[2] c; c[2] = 1;", "The index 2 is out of range for 'c', which holds 2 values"),
        ("bit[2] c; c[-3] = 1;", "The index -3 is out of range for 'c', which holds 2 values"),
        (f"array[int, 3] a; int x = a[-0x{'f' * 300}];",
         "The index -0xffffffff\u2026ffffffff is out of range for 'a', which holds 3 values"),
    ],
)
def test_an_index_beyond_either_end_is_refused_naming_the_array(source, text):
    error = generation_failure(source)
    assert type(error) is IndexError and str(error) == text
