"""Whole programs with for loops over a range, judged by running them: the range is evaluated
once, when the loop begins, so its body may not assign the loop variable or a variable that the
range reads, and a step known only at run time counts in the direction of its sign."""
import pytest

from orvane.compiler import CompilationException, Compiler
from recording_rig import recording_rigsheet
from vexa_runner import run

PRELUDE = "OPENQASM 3.0;\nqubit[2] q;\n"


def generation_failure(source):
    """The error that made the generation pass fail."""
    with pytest.raises(CompilationException) as caught:
        Compiler(recording_rigsheet()).compile(PRELUDE + source)
    assert str(caught.value) == 'Pass "Vexa1GenerationPass" failed.'
    return caught.value.__cause__


def loop_variable_refusal(name):
    return f"The loop variable '{name}' cannot be assigned in the body of its for loop"


def range_variable_refusal(name):
    return f"The variable '{name}' cannot be assigned in the body of a for loop whose range reads it"


@pytest.mark.parametrize(
    "source, message",
    [
        ("for int i in [0:3] { i = 5; h q[0]; }", loop_variable_refusal("i")),
        ("int n = 3; for int i in [0:n] { n = 0; h q[0]; }", range_variable_refusal("n")),
        ("int s = 1; for int i in [0:s:4] { s = 2; h q[0]; }", range_variable_refusal("s")),
        ("int a = 0; for int i in [a:3] { a = 1; }", range_variable_refusal("a")),
        ("int n = 2; for int i in [0:n + 1] { if (i > 0) { while (n > 9) { n = 1; } } }",
         range_variable_refusal("n")),
        # An inner loop's body is inside the outer loop's body; the loop variable is named first.
        ("for int i in [0:3] { for int j in {1, 2} { i = j; } }", loop_variable_refusal("i")),
        ("for int i in [0:3] { for int j in [0:i] { i = 1; } }", loop_variable_refusal("i")),
        ("int n = 2; for int i in [0:1] { for int j in [0:n] { n = j; } }", range_variable_refusal("n")),
        # A range that reads a cell or an index reads the variable; a cell's assignment and a
        # measurement assign it.
        ("bit[2] c; for int i in [0:c[1]] { c[0] = measure q[0]; }", range_variable_refusal("c")),
        ("bit[2] c; int k = 1; for int i in [0:c[k]] { k = 0; }", range_variable_refusal("k")),
        ("bit b; for int i in [0:b] { b = measure q[0]; }", range_variable_refusal("b")),
    ],
)
def test_a_range_loop_refuses_assignments_to_the_names_it_fixed_when_it_began(source, message):
    error = generation_failure(source)
    assert type(error) is NotImplementedError
    assert str(error) == message


@pytest.mark.parametrize(
    "source, name, value, gates",
    [
        # Reading them is allowed, and so is assigning them after the loop.
        ("int n = 3; int r = 0; for int i in [0:n] { r = r + i * n; x q[0]; }", "r", 18, 4),
        ("int n = 2; for int i in [0:n] { x q[0]; } n = 5;", "n", 5, 3),
        ("int n = 2; for int i in [0:n] { x q[0]; } for int j in [0:1] { n = j; }", "n", 1, 3),
        # Loops over a set do not evaluate a range.
        ("int r = 0; for int i in {1, 2} { i = 5; r = r + i; x q[0]; }", "r", 10, 2),
    ],
)
def test_a_range_loop_keeps_reading_and_later_assignments(source, name, value, gates):
    ran = run(PRELUDE + source)
    assert ran.value(name) == value
    assert ran.operations == [("x", 0)] * gates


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


def test_a_compilation_started_by_an_operation_keeps_its_own_loop_names():
    # The operation inside the loop compiles another program, which assigns a variable of its
    # own named i; the loop still protects its own i afterwards.
    inner = []

    def h_compiling_another_program(qubit):
        inner.append(Compiler(recording_rigsheet()).compile("int i; i = 7;"))

    rigsheet = recording_rigsheet({"h q;": h_compiling_another_program})
    Compiler(rigsheet).compile(PRELUDE + "for int i in [0:1] { h q[0]; }")
    assert len(inner) == 1
    with pytest.raises(CompilationException) as caught:
        Compiler(rigsheet).compile(PRELUDE + "for int i in [0:1] { h q[0]; i = 1; }")
    assert str(caught.value.__cause__) == loop_variable_refusal("i")
    assert len(inner) == 2


# --- what a range counts -----------------------------------------------------------------------


@pytest.mark.parametrize(
    "source, error_type, message",
    [
        ("int c = 0; for bit i in [0:1] { c = c + 1; }", NotImplementedError,
         "The loop variable 'i' of type bit cannot count the values of a range; declare it as an int"),
        ("int c = 0; for bool b in [0:3] { c = c + 1; }", NotImplementedError,
         "The loop variable 'b' of type bool cannot count the values of a range; declare it as an int"),
        ("int c = 0; for int i in [0:0.5:2] { c = c + 1; }", TypeError,
         "The step of the range of the for loop over 'i' is not an integer: 0.5"),
        ("int c = 0; for int i in [2:-0.5:0] { c = c + 1; }", TypeError,
         "The step of the range of the for loop over 'i' is not an integer: -0.5"),
        ("float s = 0.5; int c = 0; for int i in [0:s:2] { c = c + 1; }", TypeError,
         "The step of the range of the for loop over 'i' is not an integer: s"),
        ("int c = 0; for int i in [0.5:2.5] { c = c + 1; }", TypeError,
         "The start of the range of the for loop over 'i' is not an integer: 0.5"),
        ("float e = 2.0; for float f in [0:e] { h q[0]; }", TypeError,
         "The end of the range of the for loop over 'f' is not an integer: e"),
    ],
)
def test_a_range_that_does_not_count_in_integers_is_refused(source, error_type, message):
    error = generation_failure(source)
    assert type(error) is error_type
    assert str(error) == message


@pytest.mark.parametrize("known", [True, False], ids=["known", "run-time"])
@pytest.mark.parametrize(
    "loop, values",
    [
        ("for int i in [{a}:{s}:{b}]", [0, 2, 4]),
        ("for uint i in [{a}:{s}:{b}]", [0, 2, 4]),
        ("for float i in [{a}:{s}:{b}]", [0.0, 2.0, 4.0]),
    ],
)
def test_int_uint_and_float_variables_count_an_integer_range(loop, values, known):
    declarations = "const int a = 0; const int s = 2; const int b = 5;" if known else "int a = 0; int s = 2; int b = 5;"
    source = declarations + loop.format(a="a", s="s", b="b") + " { rx(i) q[0]; }"
    assert run(PRELUDE + source).operations == [("rx", value, 0) for value in values]


# --- loops over an array -------------------------------------------------------------------------


@pytest.mark.parametrize(
    "source, name, value",
    [
        ("array[int, 2] a = {1, 2}; float s = 0.0; for float e in a { s = s + e / 2; }", "s", 1.5),
        ("array[float, 2] a = {1.5, 2.7}; int s = 0; for int e in a { s = s * 10 + e; }", "s", 12),
        ("array[float, 2] a = {0.0, 2.5}; int s = 0; for bool e in a { s = s * 10 + e; }", "s", 1),
        ("bit[3] a = 5; int s = 0; for int e in a { s = s * 10 + e; }", "s", 101),
        ("array[int, 3] a = {0, 3, -1}; bit[3] g; int j = 0; for bit e in a { g[j] = e; j = j + 1; }",
         "g", [False, True, True]),
        # Cells of the loop variable's own type are taken as they are.
        ("array[int, 2] a = {1, 2}; int s = 0; for int e in a { s = s * 10 + e; }", "s", 12),
    ],
)
def test_a_loop_over_an_array_converts_each_cell_to_the_loop_variables_type(source, name, value):
    found = run(PRELUDE + source).value(name)
    assert found == value and type(found) is type(value)


def test_a_loop_over_an_array_of_its_own_type_keeps_its_code():
    text = str(run(PRELUDE + "array[int, 2] a = {1, 2}; for int e in a { h q[0]; }").program.dsl_program)
    assert "for_each v2 in v1:" in text and "Cast" not in text


# --- loops without a body ------------------------------------------------------------------------


@pytest.mark.parametrize("body", ["{ }", "{ h q[0]; }"], ids=["empty", "with-a-statement"])
@pytest.mark.parametrize(
    "source, error_type, message",
    [
        ("for int i in [0:0.5:2] BODY", TypeError,
         "The step of the range of the for loop over 'i' is not an integer: 0.5"),
        ("float e = 2.0; for int i in [0:e] BODY", TypeError,
         "The end of the range of the for loop over 'i' is not an integer: e"),
        ("for bit i in [0:1] BODY", NotImplementedError,
         "The loop variable 'i' of type bit cannot count the values of a range; declare it as an int"),
        ("int n = 3; for int e in n BODY", TypeError,
         "The for loop over 'e' cannot iterate 'n', which is not an array"),
        ("for int i in [0:0:3] BODY", ValueError, "Range step cannot be zero"),
        ("int a = 1; for int i in {a, 7} BODY", NotImplementedError,
         "Non literal values are not supported by VEXA."),
        # A loop inside a block, whose variable is declared ahead of the block.
        ("bool c; if (c) { for int j in [0.5:2] BODY }", TypeError,
         "The start of the range of the for loop over 'j' is not an integer: 0.5"),
        ("int a = 1; for int i in [0:1] { for int j in {a} BODY }", NotImplementedError,
         "Non literal values are not supported by VEXA."),
    ],
)
def test_a_loop_without_a_body_is_refused_as_one_with_a_body(source, body, error_type, message):
    error = generation_failure(source.replace("BODY", body))
    assert type(error) is error_type
    assert str(error) == message


@pytest.mark.parametrize(
    "source, name, value",
    [
        ("int n = 3; int s = 0; for int i in [0:n] { } for int i2 in [0:n] { s += i2; }", "s", 6),
        ("array[float, 2] a = {1.5, 2.5}; for int e in a { } int s = 4;", "s", 4),
        ("int s = 5; for bool t in {true, false} { }", "s", 5),
    ],
)
def test_a_valid_loop_without_a_body_does_nothing(source, name, value):
    ran = run(PRELUDE + source)
    assert ran.value(name) == value and ran.operations == []
