"""Constant resolution: declarations leave the tree and every use takes the constant's value."""
import inspect
import math
import textwrap
from pathlib import Path

import pytest
from openqasm3 import ast, dumps
from openqasm3.parser import parse

from orvane.passes.code_resolving.foldwork import IllegalMathExpression
from orvane.passes.code_resolving.solidifier import ConstantsGatherer, ConstantsResolver, Solidifier
from orvane.passes.constants import CONSTANTS
from orvane.passes.parsing.validators import RedeclarationException
from orvane.passes.stagework import Optimization, Step, Validation
from orvane.programs import OpenQasmProgram, TextualProgram

from orvane.compiler import CompilationException
from orvane.configurations.runcharter import Runcharter

from childrun import run_child
from vexa_runner import run


def solidify(source):
    tree = parse(source)
    result = Solidifier()(OpenQasmProgram(tree))
    assert isinstance(result, OpenQasmProgram) and result.ast is tree
    return tree


def lines(tree):
    return dumps(tree).strip().splitlines()


def test_solidifier_is_a_plain_step():
    step = Solidifier()
    assert step.name == "Solidifier" and isinstance(step, Step)
    assert not isinstance(step, (Optimization, Validation))
    with pytest.raises(AssertionError):
        step(TextualProgram("const int a = 1;"))


def test_constants_are_replaced_before_and_after_their_declaration_in_any_block():
    tree = solidify("""
        int before = c + 1;
        if (true) { const int c = 2.5; }
        qubit[c] q;
        int after = c * unknown;
    """)
    assert lines(tree) == ["int before = 2 + 1;", "if (true) {", "}", "qubit[2] q;",
                           "int after = 2 * unknown;"]


def test_uses_hold_the_stored_object_itself():
    tree = parse("const float c = 1.5; float a = c; float b = c + pi;")
    stored = tree.statements[0].init_expression
    Solidifier()(OpenQasmProgram(tree))
    a, b = tree.statements
    assert a.init_expression is stored and b.init_expression.lhs is stored
    assert b.init_expression.rhs is CONSTANTS["pi"]


def test_declared_positions_and_assignment_targets_are_replaced_too():
    # The step refuses an assignment to a constant before its walker reaches it (see below); the
    # walker alone replaces every name it reaches, assignment targets included.
    tree = solidify("const int c = 3; for int c in [0:1] { }")
    (loop,) = tree.statements
    assert loop.identifier == ast.IntegerLiteral(3)
    tree = parse("c = 4;")
    ConstantsResolver({"c": ast.IntegerLiteral(3)}).visit(tree)
    (assignment,) = tree.statements
    assert assignment.lvalue == ast.IntegerLiteral(3) and assignment.op.name == "="


def test_initial_values_are_computed_from_earlier_constants():
    # Predefined and earlier constants inside an initial value are resolved and the value is
    # computed, whether folding runs later or not: each use receives one literal, which stands at
    # the place of the initial value it was computed from.
    tree = parse("""
        const float half = pi / 2;
        const int a = 2;
        const int b = a * 3 + 1;
        float x = half; int y = b;
    """)
    initial = tree.statements[2].init_expression
    Solidifier()(OpenQasmProgram(tree))
    x, y = tree.statements
    assert x.init_expression == ast.FloatLiteral(math.pi / 2)
    assert y.init_expression == ast.IntegerLiteral(7) and y.init_expression.span == initial.span


def test_float_constant_of_a_whole_literal_stores_a_float_literal():
    tree = parse("const float k = 4; const int n = 4; x = k; z = n;")
    n = tree.statements[1].init_expression
    Solidifier()(OpenQasmProgram(tree))
    x, z = (statement.rvalue for statement in tree.statements)
    assert type(x) is ast.FloatLiteral and repr(x.value) == "4.0"
    # An int constant keeps its node.
    assert z is n


@pytest.mark.parametrize(
    "declaration, stored, as_written",
    [
        ("const int k = 2.7;", "2", False),
        ("const int k = -1.7;", "-1", False),
        ("const uint k = true;", "1", False),
        ("const bool k = 2;", "true", False),
        ("const bit k = -0.0;", "false", False),
        ("const float k = -2;", "-2.0", False),
        ("const float[64] k = 7 - 4;", "3.0", False),
        ("const bool k = 1 + 1;", "true", False),
        ("const int k = -4 / 3;", "-2", False),
        ("const bool k = 1 < 2;", "true", False),
        # A value that folds to a literal is known, whatever it reads.
        ("const int k = x * 0;", "0", False),
        # A literal of the declared type, or of a type without conversion, as written.
        ("const int k = 5;", "5", True),
        ("const angle k = 2;", "2", True),
        # A bit register holds the integer of its own bits; a literal that is that integer already
        # is kept itself.
        ("const bit[4] k = 20;", "4", False),
        ("const bit[8] k = -1;", "255", False),
        ("const bit[4] k = true;", "1", False),
        ("const bit[2 + 2] k = 4 * 4 + 4;", "4", False),
        ("const bit[4] k = 4;", "4", True),
        ("const bit[5000] k = 20;", "20", True),
        ("const bit[0] k = 20;", "0", False),
        # Bitstring and duration literals as written, cast where the type converts.
        ('const bit[2] k = "10";', '"10"', True),
        ("const int k = 100ns;", "int(100.0ns)", False),
    ],
)
def test_constant_is_stored_as_a_value_of_its_declared_type(declaration, stored, as_written):
    tree = parse(declaration + " y = k;")
    declared = tree.statements[0]
    Solidifier()(OpenQasmProgram(tree))
    value = tree.statements[0].rvalue
    assert dumps(ast.ExpressionStatement(value)).strip() == stored + ";"
    assert (value is declared.init_expression) == as_written
    assert value.span == declared.init_expression.span
    if isinstance(value, ast.Cast):
        assert value.type is declared.type and value.argument is declared.init_expression


HUGE = "0x" + "f" * 1100
BEYOND_SIZE = "The integer literal 0xffffffff\u2026ffffffff has 4400 bits, more than the limit of 4096 bits"


@pytest.mark.parametrize(
    "source, error, text, cause",
    [
        # Reading anything but constants: not known when compiling.
        ("int n = 3; const int c = n + 1;", ValueError,
         "The constant 'c' must be known when compiling, but its value reads 'n'", None),
        ("input float t; const float c = 2 * t;", ValueError,
         "The constant 'c' must be known when compiling, but its value reads 't'", None),
        ("for int i in [0:3] { const int c = i; }", ValueError,
         "The constant 'c' must be known when compiling, but its value reads 'i'", None),
        ("array[int, 2] v; const int c = v[0] + 1;", ValueError,
         "The constant 'c' must be known when compiling, but its value reads 'v'", None),
        ("const int c = later; const int later = 1;", ValueError,
         "The constant 'c' must be known when compiling, but its value reads 'later'", None),
        # A computation that fails: the host's arithmetic error behind the illegal operation.
        ("const int c = 1 / 0;", ZeroDivisionError,
         "The constant 'c' cannot be computed: The operation 1 / 0 is illegal "
         "(integer division or modulo by zero)", IllegalMathExpression),
        ("const float c = 1.0 / 0.0;", ZeroDivisionError,
         "The constant 'c' cannot be computed: The operation 1.0 / 0.0 is illegal (float division by zero)",
         IllegalMathExpression),
        ("const int c = 1 << 5000;", OverflowError,
         "The constant 'c' cannot be computed: The operation 1 << 5000 is illegal "
         "(integer result larger than 4096 bits)", IllegalMathExpression),
        ("const int c = 2 ** 5000;", OverflowError,
         "The constant 'c' cannot be computed: The operation 2 ** 5000 is illegal "
         "(integer result larger than 4096 bits)", IllegalMathExpression),
        ("const int c = (-2) ** 4096;", OverflowError,
         "The constant 'c' cannot be computed: The operation (-2) ** 4096 is illegal "
         "(integer result larger than 4096 bits)", IllegalMathExpression),
        ("const int c = 2 ** (1 << 2000);", OverflowError,
         "The constant 'c' cannot be computed: The operation 2 ** 0x10000000\u202600000000 is illegal "
         "(integer result larger than 4096 bits)", IllegalMathExpression),
        ("const int a = 1 << 4000; const int c = a * a;", OverflowError,
         "The constant 'c' cannot be computed: The operation 0x10000000\u202600000000 * "
         "0x10000000\u202600000000 is illegal (integer result larger than 4096 bits)", IllegalMathExpression),
        ("const int c = 1 << -1;", ValueError,
         "The constant 'c' cannot be computed: The operation 1 << -1 is illegal (negative shift count)",
         IllegalMathExpression),
        ("const float c = (-8) ** 0.5;", ValueError,
         "The constant 'c' cannot be computed: Cannot create a literal from a value of type complex", TypeError),
        # An integer literal beyond the size limit, which folding leaves as written.
        (f"const int c = {HUGE};", OverflowError, f"The constant 'c' cannot be computed: {BEYOND_SIZE}",
         OverflowError),
        (f"const int c = {HUGE} >> 4000;", OverflowError, f"The constant 'c' cannot be computed: {BEYOND_SIZE}",
         OverflowError),
        # A value that folding leaves an expression.
        ("const int c = 3 * 100ns;", ValueError,
         "The constant 'c' cannot be computed: its value does not fold to a literal", None),
        # A number without a value of the declared type.
        ("const int c = 1e400;", OverflowError,
         "The constant 'c' has no value of its type int: cannot convert float infinity to integer", OverflowError),
        ("const uint[8] c = 1e400 - 1e400;", ValueError,
         "The constant 'c' has no value of its type uint[8]: cannot convert float NaN to integer", ValueError),
        (f"const float c = {10 ** 400};", OverflowError,
         "The constant 'c' has no value of its type float: int too large to convert to float", OverflowError),
        # A bit register: a number without bits, and a size that is no non-negative integer known
        # when compiling.
        ("const bit[4] c = 2.5;", TypeError, "The constant 'c' has no value of its type bit[4]: 2.5 has no bits",
         None),
        ("const bit[4] c = 100ns;", TypeError,
         "The constant 'c' has no value of its type bit[4]: 100.0ns has no bits", None),
        ("const bit[5000] c = -1;", OverflowError,
         "The constant 'c' has no value of its type bit[5000]: the integer of its bits has 5000 bits, "
         "more than the limit of 4096 bits", None),
        ("int n = 4; const bit[n] c = 1;", ValueError,
         "The size of the constant 'c' must be known when compiling, but it reads 'n'", None),
        ("const bit[-1] c = 1;", ValueError, "The size of the constant 'c' must be a non-negative integer, not -1",
         None),
        ("const bit[2.5] c = 1;", ValueError,
         "The size of the constant 'c' must be a non-negative integer, not 2.5", None),
        ("const bit[1 / 0] c = 1;", ZeroDivisionError,
         "The size of the constant 'c' cannot be computed: The operation 1 / 0 is illegal "
         "(integer division or modulo by zero)", IllegalMathExpression),
    ],
)
def test_constant_whose_value_cannot_be_computed_is_refused_where_it_is_declared(source, error, text, cause):
    tree = parse(source + " const int after = 1; int use = c;")
    with pytest.raises(Exception) as info:
        Solidifier()(OpenQasmProgram(tree))
    assert type(info.value) is error and str(info.value) == text
    assert type(info.value.__cause__) is (type(None) if cause is None else cause)
    # Refused where the walk meets it: nothing after it was gathered, no use was replaced.
    declared = [s.identifier.name for s in tree.statements if isinstance(s, ast.ConstantDeclaration)]
    assert declared[-1] == "after" and tree.statements[-1].init_expression == ast.Identifier("c")


REGISTER_PROGRAMS = [
    # Cells, counted from the end when negative; a cell is a truth value.
    ("int o = b[2];", 1),
    ("int o = b[0] + 2 * b[-1] + 4 * b[-2];", 4),
    ("int o = 0; if (b[2]) { o = 1; }", 1),
    ("bool o = !b[2];", False),
    ("const int n = 3; int o = b[n - 1];", 1),
    ("const int k = b[2] + b[4 - 2]; int o = k;", 2),
    ("int o = 0; for int i in [0:b[2]:3] { o = o + i; }", 6),
    ("int o = 0; switch (b[2] + 1) { case 2 { o = 7; } }", 7),
    # Whole, the register is the integer of its own bits.
    ("int o = b;", 4),
    ("float o = b;", 4.0),
    ("bit[8] o = b;", [False, False, True, False, False, False, False, False]),
    ("int o = 0; if (b == 4) { o = 1; }", 1),
    ("const bit[8] c = -1; int o = c + c[7];", 256),
    ("const bit[2] c = b; int o = c;", 0),
    ("const bit[b[2] + 2] c = 15; int o = c;", 7),
    ("const bit[4] c = ~b; int o = c;", 11),
    ('const bit[8] c = "11110000"; int o = c[4] + c[3];', 1),
    ("const bit c = 3; bool o = c;", True),
    # Refused where a cell is read, naming the register.
    ("int o = b[4];", (IndexError, "The index 4 is out of range for 'b', which holds 4 values")),
    ("int o = b[-5];", (IndexError, "The index -5 is out of range for 'b', which holds 4 values")),
    ("const bit[0] c = 1; int o = c[0];", (IndexError, "The index 0 is out of range for 'c', which holds 0 values")),
    ("int o = 0; for int i in [0:3] { o = o + b[i]; }",
     (ValueError, "The index into the constant 'b' must be known when compiling, but it reads 'i'")),
    ("int o = b[1.5];", (TypeError, "The index into the constant 'b' must be an integer, not 1.5")),
    ("int o = b[b[2]];", (TypeError, "The index into the constant 'b' must be an integer, not true")),
    ("int o = b[0:1];", (NotImplementedError, "Only a single index into the constant 'b' is supported")),
    ("int o = b[{0, 1}];", (NotImplementedError, "Only a single index into the constant 'b' is supported")),
    ("int o = b[1 / 0];", (ZeroDivisionError, "The index into the constant 'b' cannot be computed: "
                                              "The operation 1 / 0 is illegal (integer division or modulo by zero)")),
]


@pytest.mark.parametrize("skip", [None, "Foldwork"], ids=["folded", "not-folded"])
@pytest.mark.parametrize("body, outcome", REGISTER_PROGRAMS)
def test_constant_bit_register_holds_its_own_bits(body, outcome, skip):
    # `b` holds 0100, as `bit[4] b = 20;` does, whether or not folding runs after the constants.
    source = "OPENQASM 3.0;\nconst bit[4] b = 20;\n" + body
    runcharter = Runcharter(optimizations_to_skip=skip) if skip else None
    if isinstance(outcome, tuple):
        with pytest.raises(CompilationException) as info:
            run(source, runcharter=runcharter)
        cause = info.value.__cause__
        assert (type(cause), str(cause)) == outcome
    else:
        assert run(source, runcharter=runcharter).value("o") == outcome


# A register declared `<declaration>`, a program that loops over it, and the value of `s` after:
# the loop visits the cells in order, cell i bit i, the lowest first, each converted to the loop
# variable's type, so `s = s * 2 + e` writes the register's bits in reverse.
REGISTER_LOOPS = [
    ("bit[4] cb = 5;", "int s = 0; for bool e in cb { if (e) { s += 1; } }", 2),
    ("bit[4] cb = 5;", "int s = 0; for int e in cb { s = s * 10 + e; }", 1010),
    ("bit[4] cb = 5;", "float s = 0; for float e in cb { s = s * 10 + e; }", 1010.0),
    ("bit[4] cb = 5;", "int s = 0; for bit e in cb { s = s * 2 + e; }", 10),
    # Its own bits only, two's complement for a negative number: 20 holds 0100, -3 holds 11111101.
    ("bit[4] cb = 20;", "int s = 0; for int e in cb { s = s * 2 + e; }", 2),
    ("bit[8] cb = -3;", "int s = 0; for int e in cb { s = s * 2 + e; }", 191),
    ("bit[0] cb = 0;", "int s = 7; for int e in cb { s = 0; }", 7),
    # The body still reads constants; a loop nested in another's body too.
    ("bit[2] cb = 2;", "const int k = 10; int s = 0; for int e in cb { s = s * k + e; }", 1),
    ("bit[2] cb = 3;", "int s = 0; for int i in [1:2] { for int e in cb { s = s + i * e; } }", 6),
]


@pytest.mark.parametrize("skip", [None, "Foldwork"], ids=["folded", "not-folded"])
@pytest.mark.parametrize(
    "declaration, body, value",
    REGISTER_LOOPS + [('bit[4] cb = "0101";', "int s = 0; for int e in cb { s = s * 2 + e; }", 10)],
)
def test_a_loop_over_a_constant_bit_register_visits_its_cells(declaration, body, value, skip):
    runcharter = Runcharter(optimizations_to_skip=skip) if skip else None
    found = run("OPENQASM 3.0;\nconst " + declaration + body, runcharter=runcharter).value("s")
    assert found == value and type(found) is type(value)


@pytest.mark.parametrize("declaration, body, value", REGISTER_LOOPS)
def test_a_loop_over_a_variable_bit_register_visits_the_same_cells(declaration, body, value):
    found = run("OPENQASM 3.0;\n" + declaration + body).value("s")
    assert found == value and type(found) is type(value)


def test_a_loop_over_a_constant_bit_register_iterates_the_set_of_its_cells():
    tree = parse("const bit[4] cb = 5; for bool e in cb { }")
    name = tree.statements[1].set_declaration
    Solidifier()(OpenQasmProgram(tree))
    (loop,) = tree.statements
    assert lines(tree) == ["for bool e in {true, false, true, false} {", "}"]
    assert loop.set_declaration.span == name.span
    assert all(cell.span == name.span for cell in loop.set_declaration.values)


@pytest.mark.parametrize("skip", [None, "Foldwork"], ids=["folded", "not-folded"])
@pytest.mark.parametrize(
    "source, refusal",
    [
        ("const int n = 3; for int e in n { x q[0]; }",
         "The for loop over 'e' cannot iterate 'n', which is not an array"),
        ("const int n = 3; for int e in n { }", "The for loop over 'e' cannot iterate 'n', which is not an array"),
        ("const float f = 2.5; for float v in f { x q[0]; }",
         "The for loop over 'v' cannot iterate 'f', which is not an array"),
        ("for int e in pi { x q[0]; }", "The for loop over 'e' cannot iterate 'pi', which is not an array"),
        # A bit without a size is no register.
        ("const bit c = 1; for bit e in c { x q[0]; }",
         "The for loop over 'e' cannot iterate 'c', which is not an array"),
        ("const int n = 3; if (true) { for int e in n { x q[0]; } }",
         "The for loop over 'e' cannot iterate 'n', which is not an array"),
        # As a variable that is not an array is refused.
        ("int n = 3; for int e in n { x q[0]; }", "The for loop over 'e' cannot iterate 'n', which is not an array"),
    ],
)
def test_a_loop_over_a_constant_that_is_no_bit_register_is_refused_naming_it(source, refusal, skip):
    runcharter = Runcharter(optimizations_to_skip=skip) if skip else None
    with pytest.raises(CompilationException) as info:
        run("OPENQASM 3.0;\nqubit[1] q;\n" + source, runcharter=runcharter)
    cause = info.value.__cause__
    assert (type(cause), str(cause)) == (TypeError, refusal)


RUNCHARTERS = {
    "folded": None,
    "not-folded": Runcharter(optimizations_to_skip="Foldwork"),
    "not-validated": Runcharter(validations_to_skip="all"),
}


# Programs that assign the constant named second, whole or by cell, plainly, compound or by
# measurement, in any block; the statement that assigns it is refused whatever runs after the step.
CONSTANT_ASSIGNMENTS = [
    ("const int c = 1; c = 2;", "c"),
    ("const int c = 1; c += 2;", "c"),
    ("const float f = 1.5; f *= 2;", "f"),
    ("const bool t = true; t = false;", "t"),
    ("const bit m = 0; m = measure q[0];", "m"),
    ("const bit m = 0; measure q[0] -> m;", "m"),
    ("const bit[2] b = 3; b = 1;", "b"),
    ("const bit[2] b = 3; b[0] = 0;", "b"),
    ("const bit[2] b = 3; b[0] += 1;", "b"),
    ("const bit[2] b = 3; b[1] = measure q[0];", "b"),
    ("const bit[2] b = 3; measure q[0] -> b[0];", "b"),
    ("const bit[2] b = 3; int s = 0; for int e in b { s += e; b[0] = 0; }", "b"),
    ("const int c = 1; bool f; if (f) { f = false; } else { c = 3; }", "c"),
    ("const int c = 1; bool f = true; while (f) { f = false; c -= 1; }", "c"),
    ("const int c = 1; for int i in [0:2] { c = i; }", "c"),
    ("const int c = 1; int x = 0; switch (x) { case 0 { c = 2; } default { } }", "c"),
    ("const int c = 1; int x = 0; switch (x) { case 1 { } default { c = 2; } }", "c"),
    ("const int c = 1; box { c = 2; }", "c"),
    # Constants form one namespace: one declared in a block is a constant outside it too.
    ("if (true) { const int c = 1; } c = 2;", "c"),
    ("pi = 3;", "pi"),
    ("τ += 1;", "τ"),
]


@pytest.mark.parametrize("runcharter", RUNCHARTERS.values(), ids=RUNCHARTERS.keys())
@pytest.mark.parametrize("source, name", CONSTANT_ASSIGNMENTS)
def test_an_assignment_to_a_constant_is_refused_naming_it(source, name, runcharter):
    with pytest.raises(CompilationException) as info:
        run("OPENQASM 3.0;\nqubit[1] q;\n" + source, runcharter=runcharter)
    cause = info.value.__cause__
    assert (type(cause), str(cause)) == (TypeError, f"The constant '{name}' cannot be assigned")


@pytest.mark.parametrize("runcharter", RUNCHARTERS.values(), ids=RUNCHARTERS.keys())
@pytest.mark.parametrize(
    "source, measurements, value",
    [
        # A constant indexes the cell assigned: v[1] = 1, o = 1 + 1, then o += 1.
        ("const int k = 1; bit[2] v; v[k] = 1; int o = v[k] + k; o += k;", [], 3),
        # ... or the cell a measurement writes: v[1] takes true, v[0] false.
        ("const int k = 1; bit[2] v; measure q[0] -> v[k]; v[k - 1] = measure q[0]; int o = v[0] * 2 + v[1];",
         [True, False], 1),
    ],
)
def test_an_assignment_that_reads_constants_is_untouched(source, measurements, value, runcharter):
    found = run("OPENQASM 3.0;\nqubit[1] q;\n" + source, measurements=measurements, runcharter=runcharter)
    assert found.value("o") == value


def doubling(start, prelude=""):
    """Forty constants, each the previous one added to itself, from `start`, and a use of the
    last: a program of 1 kB whose last constant, written out, is a tree of 2**40 leaves."""
    lines = [prelude, f"const int c0 = {start};"]
    lines += [f"const int c{j} = c{j - 1} + c{j - 1};" for j in range(1, 41)]
    return "\n".join(lines + ["int z = c40;"])


@pytest.mark.parametrize(
    "start, prelude, outcome",
    [
        ("1", "", str(2 ** 40)),
        ("1 << 4090", "", "OverflowError: The constant 'c6' cannot be computed"),
        ("0x" + "f" * 1100, "", "OverflowError: The constant 'c0' cannot be computed"),
        ("1 << 5000", "", "OverflowError: The constant 'c0' cannot be computed"),
        ("1.0 / 0.0", "", "ZeroDivisionError: The constant 'c0' cannot be computed"),
        ("x", "int x = 1;", "ValueError: The constant 'c0' must be known when compiling, but its value reads 'x'"),
    ],
    ids=["computed", "beyond-the-limit-on-the-way", "huge-literal", "huge-shift", "division-by-zero", "variable"],
)
def test_constants_built_on_each_other_cost_their_own_text_only(start, prelude, outcome):
    # Each constant is computed once and its uses receive one literal: a chain that doubles a
    # tree forty times compiles, or is refused at the constant that cannot be computed, at once
    # and in little memory (copied as trees, the failing ones ran for hours).
    code = textwrap.dedent(f"""
        import resource
        resource.setrlimit(resource.RLIMIT_AS, (1 << 30, 1 << 30))
        from orvane.compiler import CompilationException
        from vexa_runner import run
    """) + inspect.getsource(doubling) + textwrap.dedent(f"""
        try:
            print(run(doubling({start!r}, {prelude!r})).value("z"))
        except CompilationException as error:
            print(f"{{type(error.__cause__).__name__}}: {{str(error.__cause__).split(':')[0]}}")
    """)
    status, last_line, errors = run_child(code, cwd=Path(__file__).parent, timeout=30)
    assert status == 0, errors[-3000:]
    assert last_line == outcome


def test_constant_defined_as_another_constant_shares_its_object():
    tree = parse("const int a = 7; const int b = a; int y = b;")
    seven = tree.statements[0].init_expression
    Solidifier()(OpenQasmProgram(tree))
    assert tree.statements[0].init_expression is seven


def test_switch_cases_and_default_are_gathered_and_resolved():
    tree = solidify("""
        int i;
        switch (i) { case c { const int d = 1; i = d; } default { const int c = 0; i = c; } }
    """)
    switch = tree.statements[1]
    (labels, block), = switch.cases
    assert labels == [ast.IntegerLiteral(0)]
    assert [dumps(s).strip() for s in block.statements] == ["i = 1;"]
    assert [dumps(s).strip() for s in switch.default.statements] == ["i = 0;"]


@pytest.mark.parametrize(
    "source, name",
    [("const int a = 1; if (true) { const int a = 2; }", "a"), ("const int a = 1; const float pi = 3;", "pi")],
)
def test_redeclaration_is_refused_for_the_later_declaration(source, name):
    tree = parse(source)
    predefined = dict(CONSTANTS)
    with pytest.raises(RedeclarationException) as info:
        Solidifier()(OpenQasmProgram(tree))
    assert info.value.name == name and info.value.node.identifier.name == name
    assert info.value.node.init_expression.value != 1
    assert CONSTANTS == predefined


def test_gatherer_starts_from_a_copy_of_the_predefined_table():
    gatherer = ConstantsGatherer()
    assert gatherer.constants == CONSTANTS and gatherer.constants is not CONSTANTS
    assert all(gatherer.constants[name] is value for name, value in CONSTANTS.items())
    assert gatherer.constants is gatherer.constants
    declaration = parse("const int c = 1;").statements[0]
    assert gatherer.visit_ConstantDeclaration(declaration) is None
    assert gatherer.constants["c"] is declaration.init_expression and "c" not in CONSTANTS


def test_resolver_keeps_its_mapping_by_reference():
    table = {}
    resolver = ConstantsResolver(table)
    table["n"] = ast.IntegerLiteral(5)
    assert resolver.visit_Identifier(ast.Identifier("n")) is table["n"]
    other = ast.Identifier("m")
    assert resolver.visit_Identifier(other) is other


def test_program_without_constants_is_unchanged():
    source = "qubit[2] q; int x = 1; x = x + y; h q[0];"
    assert solidify(source) == parse(source)


@pytest.mark.parametrize(
    "declared, deepest, wrap",
    [
        ("const int c = 1;", 'ast.Identifier("c")', "expression"),
        # the index of a cell of a constant register, which is computed where the cell is read
        ("const bit[4] c = 5;", "ast.IntegerLiteral(1)", 'ast.IndexExpression(ast.Identifier("c"), [expression])'),
    ],
    ids=["value", "register-cell-index"],
)
def test_deep_expression_fails_cleanly(run_isolated, declared, deepest, wrap):
    # At the default and at a raised recursion limit, in a variable's value and in a constant's,
    # which is computed: RecursionError as it is, never a crash nor a refusal of the constant.
    run_isolated(f"""
        import sys
        from openqasm3 import ast
        from openqasm3.parser import parse
        from orvane.passes.code_resolving.solidifier import Solidifier
        from orvane.programs import OpenQasmProgram
        outcomes = []
        for limit in (1000, 10**6):
            sys.setrecursionlimit(limit)
            for place in (1, 2):
                tree = parse("{declared} int x = 0; const int d = 0;")
                expression = {deepest}
                for _ in range(200000):
                    expression = ast.UnaryExpression(ast.UnaryOperator["-"], expression)
                tree.statements[place].init_expression = {wrap}
                try:
                    Solidifier()(OpenQasmProgram(tree))
                except RecursionError as error:
                    outcomes.append(type(error).__name__)
        print(outcomes)
    """, expect=str(["RecursionError"] * 4))
