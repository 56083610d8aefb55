"""Expression translation: OpenQASM expressions as plain values or SDK expressions."""

import subprocess
import sys
import textwrap

import pytest
from openqasm3 import ast
from openqasm3.parser import parse
from stravo import vexa

from orvane.passes.code_generation import termloom as module
from orvane.passes.code_generation.termloom import (
    CYCLES_PER_NS,
    PYTHON_TYPES,
    TIME_IN_NS,
    _cast_expression,
    extract_single_index,
    termloom,
)
from orvane.programs import UndeclaredVariableReferenceException, VariableSignature, VariablesDB
from orvane.regcell import IndexingVariableException, Regcell, VexaArr


def expression(source):
    """The expression of a one-statement program `source;`."""
    return parse(source + ";").statements[0].expression


@pytest.fixture(scope="module")
def db():
    """x: int (v1), b: bool (v2), f: fixed (v3), arr: int[4] (v4), declared in one program."""
    variables = [
        Regcell("x", int),
        Regcell("b", bool),
        Regcell("f", vexa.fixed),
        VexaArr("arr", int, 4),
    ]
    with vexa.program():
        for variable in variables:
            variable.declare(False, False)
    registry = VariablesDB()
    for variable in variables:
        registry[VariableSignature(variable.name)] = variable
    return registry


def run_child(code, *flags):
    """Runs `code` in a fresh interpreter, so that a crash fails the test instead of the run."""
    return subprocess.run([sys.executable, *flags, "-c", textwrap.dedent(code)], capture_output=True,
                          text=True, timeout=120)


def sdk(db, name):
    return db[VariableSignature(name)].vexa_value_exp


def translated_text(source, db):
    result = termloom(expression(source), db)
    assert not isinstance(result, PYTHON_TYPES), f"{source} gave the plain value {result!r}"
    return str(result)


# --- constants -----------------------------------------------------------------------


def test_time_units_are_keyed_by_the_unit_members():
    assert TIME_IN_NS == {
        ast.TimeUnit.dt: 1,
        ast.TimeUnit.ns: 1,
        ast.TimeUnit.us: 1000,
        ast.TimeUnit.ms: 1000000,
        ast.TimeUnit.s: 1000000000,
    }
    assert list(TIME_IN_NS) == list(ast.TimeUnit)
    assert CYCLES_PER_NS == 4 and type(CYCLES_PER_NS) is int
    assert PYTHON_TYPES == (bool, int, float)


# --- plain values --------------------------------------------------------------------


@pytest.mark.parametrize(
    "source, cycles",
    [
        ("16ns", 4),
        ("100ns", 25),
        ("1us", 250),
        ("1.5us", 375),
        ("2ms", 500000),
        ("1s", 250000000),
        ("10dt", 2),  # 2.5 truncated
        ("4dt", 1),
        ("3ns", 0),
        # The number as written: 4.004 us is 4004 ns, though the float 4.004 lies just below.
        ("4.004us", 1001),
        ("0.7us", 175),
        ("0.3ns", 0),
        ("1.3us", 325),
        ("0.000001s", 250),
        ("1e-06s", 250),
        # A duration value is computed as a whole, then truncated once, toward zero.
        ("10ns + 10ns", 5),
        ("3 * 10ns", 7),
        ("5.6ns * 45", 63),
        ("(7ns / 2) * 17", 14),
        ("1ns - 10ns", -2),
        ("100ns / -3", -8),
        ("-(10ns + 10ns)", -5),
        # A float in it keeps it in floats: 251.99999999999997 ns.
        ("5.6ns * 45 * 1.0", 62),
    ],
)
def test_durations_become_whole_clock_cycles(source, cycles):
    result = termloom(expression(source), {})
    assert result == cycles and type(result) is int


@pytest.mark.parametrize(
    "source, value",
    [
        ("7", 7),
        ("true", True),
        ("0.25", 0.25),
        ("1 + 2 * 3", 7),
        ("1 - 5", -4),
        ("6 >> 1", 3),
        ("1 << 70", 2**70),
        ("5 ^ 3", 6),
        ("5 | 2", 7),
        ("6 & 3", 2),
        ("2 > 1", True),
        ("2 >= 3", False),
        ("2 < 1", False),
        ("2 <= 2", True),
        ("1 == 1.0", True),
        ("-3", -3),
        ("-0.5", -0.5),
        ("1us + 16ns", 254),
        # two plain integers divide as constant folding divides them
        ("7 / 2", 3),
        ("-7 / 2", -4),
        ("true / 2", 0),
        ("1.0 / 2", 0.5),
        ("1 / 4.0", 0.25),
        # ! and != on plain values are logical negations
        ("!0", True),
        ("!5", False),
        ("!true", False),
        ("!0.0", True),
        ("1 != 1", False),
        ("1 != 2", True),
        ("true != false", True),
        # casts of plain values use the host's conversions
        ("int(2.7)", 2),
        ("int(-2.7)", -2),
        ("uint[8](true)", 1),
        ("float(true)", 1.0),
        ("bool(0.0)", False),
        ("bool(0.5)", True),
        ("int(10ns)", 2),
    ],
)
def test_plain_operands_give_plain_values(source, value):
    result = termloom(expression(source), {})
    assert result == value and type(result) is type(value)


def test_array_literal_gives_a_new_list_of_translations_in_order(db):
    node = parse("array[int, 3] a = {1, x, {true, 4ns}};").statements[0].init_expression
    result = termloom(node, db)
    assert result[0] == 1 and result[1] is sdk(db, "x") and result[2] == [True, 1]


# --- SDK expressions -----------------------------------------------------------------


@pytest.mark.parametrize(
    "source, text",
    [
        ("x / 2", "(v1 / 2)"),
        ("x >> 1", "(v1 >> 1)"),
        ("x << 1", "(v1 << 1)"),
        ("x > 1", "(v1 > 1)"),
        ("x >= 1", "(v1 >= 1)"),
        ("x < 1", "(v1 < 1)"),
        ("x <= 1", "(v1 <= 1)"),
        ("x + 1", "(v1 + 1)"),
        ("x ^ 1", "(v1 ^ 1)"),
        ("x | 1", "(v1 | 1)"),
        ("x & 1", "(v1 & 1)"),
        ("x * 1", "(v1 * 1)"),
        ("x - 1", "(v1 - 1)"),
        ("x == 1", "(v1 == 1)"),
        ("1 - x", "(1 - v1)"),
        ("2 / x", "(2 / v1)"),
        ("x == x", "(v1 == v1)"),  # an expression, never a host comparison of the objects
        ("x != 1", "(~(v1 == 1))"),
        ("x != x", "(~(v1 == v1))"),
        ("-x", "(-v1)"),
        ("!b", "(~v2)"),
        ("!(x > 1)", "(~(v1 > 1))"),
        # ~ would complement an integer's bits, so !x is a comparison with zero
        ("!x", "(v1 == 0)"),
        ("!f", "(v3 == 0)"),
        ("x + 16ns", "(v1 + 4)"),
        # A duration value is its whole cycles, computed as a whole.
        ("x * 10ns", "((v1 * 10) / 4)"),
        ("f * 1.5us", "Cast.to_int(((v3 * 1500.0) / 4))"),
        ("arr[1]", "v4[1]"),
        ("arr[x + 1]", "v4[(v1 + 1)]"),
        ("arr[arr[0]]", "v4[v4[0]]"),
        ("int(f)", "Cast.to_int(v3)"),
        ("int(b)", "Cast.to_int(v2)"),
        ("float(x)", "Cast.to_fixed(v1)"),
        ("float(x + 1)", "Cast.to_fixed((v1 + 1))"),
        ("bool(x)", "Cast.to_bool(v1)"),
        ("uint[16](x * f)", "Cast.to_int((v1 * v3))"),
    ],
)
def test_sdk_operands_give_sdk_expressions(db, source, text):
    assert translated_text(source, db) == text


@pytest.mark.parametrize(
    "source, name",
    [("x", "x"), ("arr", "arr"), ("int(x)", "x"), ("int[8](x)", "x"), ("float(f)", "f"), ("bool(b)", "b")],
)
def test_variables_and_casts_to_their_own_kind_give_the_variable_itself(db, source, name):
    assert termloom(expression(source), db) is sdk(db, name)


def test_registry_is_only_read(db):
    before = dict(db)
    termloom(expression("arr[x] + f"), db)
    assert dict(db) == before


# --- errors --------------------------------------------------------------------------

BINARY = ast.BinaryOperator
UNARY = ast.UnaryOperator


@pytest.mark.parametrize(
    "source, op",
    [("x % 2", BINARY["%"]), ("x ** 2", BINARY["**"]), ("b && b", BINARY["&&"]), ("b || x", BINARY["||"]),
     ("1 % 2", BINARY["%"]), ("2 ** 4095", BINARY["**"]), ("(-2) ** 4095", BINARY["**"]),
     ("0 ** -1", BINARY["**"]), ("2 ** -5000", BINARY["**"])],
)
def test_unsupported_binary_operator_is_refused_with_a_pair(db, source, op):
    with pytest.raises(NotImplementedError) as info:
        termloom(expression(source), db)
    assert info.value.args == ("Binary expression undefined: ", op)
    assert str(info.value) == f"('Binary expression undefined: ', {op!r})"


def literals(op, lhs, rhs):
    """`lhs <op> rhs` over two integer literals, as folding leaves a negative number."""
    return ast.BinaryExpression(BINARY[op], ast.IntegerLiteral(lhs), ast.IntegerLiteral(rhs))


@pytest.mark.parametrize(
    "node, operation",
    [
        (literals("**", 2, 4096), "2 ** 4096"),
        (literals("**", 3, 2585), "3 ** 2585"),
        (literals("**", 2, 1 << 2000), "2 ** 0x10000000\u202600000000"),
        # A negative base is written in parentheses; a negative number elsewhere without them.
        (literals("**", -2, 4096), "(-2) ** 4096"),
        (literals("**", -3, 2585), "(-3) ** 2585"),
        (literals("*", -2, 1 << 4095), "-2 * 0x80000000\u202600000000"),
        (literals("<<", -1, 4096), "-1 << 4096"),
        (expression("(-2 - 0) ** 5001"), "(-2 - 0) ** 5001"),
    ],
)
def test_an_integer_result_beyond_the_size_limit_is_refused_with_its_text(db, node, operation):
    with pytest.raises(OverflowError) as info:
        termloom(node, db)
    assert str(info.value) == f"The operation {operation} gives an integer larger than 4096 bits"


def test_unsupported_unary_operator_is_refused_with_a_pair(db):
    with pytest.raises(NotImplementedError) as info:
        termloom(expression("~x"), db)
    assert info.value.args == ("Unary expression undefined: ", UNARY["~"])


@pytest.mark.parametrize(
    "source",
    [
        "y", "y + 1", "1 + y", "y % 2", "~y", "-y", "y[0]", "y[0, 1]", "int(y)", "bit(y)", "arr[y]",
        "x + (y ** 2)", "array[int, 2] a = {1, y}",
    ],
)
def test_undeclared_name_in_an_operand_is_reported_first(db, source):
    statement = parse(source + ";").statements[0]
    node = statement.init_expression if isinstance(statement, ast.ClassicalDeclaration) else statement.expression
    with pytest.raises(UndeclaredVariableReferenceException) as info:
        termloom(node, db)
    assert str(info.value) == "The variable VariableSignature(name='y') does not exit."


@pytest.mark.parametrize(
    "source, error, text",
    [
        # the array test comes before the index element is examined
        ("x[0]", IndexingVariableException, 'The variable "x" is not an array, and hence cannot be indexed'),
        ("b[0, 1]", IndexingVariableException, 'The variable "b" is not an array, and hence cannot be indexed'),
        ("arr[0, 1]", AssertionError, "Only single index is supported."),
        ("arr[{0, 1}]", AssertionError, "Only single index is supported."),
        ("arr[0:1]", AssertionError, ""),
        ("arr[1][2]", NotImplementedError, "Only direct pointing on an array is supported"),
        ("bit(x)", NotImplementedError, "Unsupported cast type: " + str(expression("bit(x)").type)),
        ("angle(1.0)", NotImplementedError, "Unsupported cast type: " + str(expression("angle(1.0)").type)),
        ("sin(x)", NotImplementedError, "Unsupported expression type: <class 'openqasm3.ast.FunctionCall'> at: "
         + str(expression("sin(x)"))),
        ("\"01\"", NotImplementedError, "Unsupported expression type: <class 'openqasm3.ast.BitstringLiteral'> at: "
         + str(expression("\"01\""))),
        ("arr[1.5]", TypeError, None),  # the SDK's own error passes through
        ("f & 1", TypeError, None),
    ],
)
def test_refusals(db, source, error, text):
    with pytest.raises(error) as info:
        termloom(expression(source), db)
    if text is not None:
        assert str(info.value) == text


def test_cast_of_an_array_literal_is_refused_before_its_elements_are_translated(db):
    node = ast.Cast(type=ast.IntType(), argument=ast.ArrayLiteral(values=[ast.Identifier("y")]))
    with pytest.raises(NotImplementedError, match="^Casting array types is not supported$"):
        termloom(node, db)


def test_nodes_of_other_kinds_are_refused_by_class_and_text():
    node = ast.ImaginaryLiteral(value=2.0)
    with pytest.raises(NotImplementedError) as info:
        termloom(node, {})
    assert str(info.value) == f"Unsupported expression type: {type(node)} at: {node}"


def test_operator_is_matched_by_equality_in_table_order():
    class LooksLikePlus:
        def __eq__(self, other):
            return other is ast.BinaryOperator["+"]

    node = ast.BinaryExpression(op=LooksLikePlus(), lhs=ast.IntegerLiteral(2), rhs=ast.IntegerLiteral(3))
    assert termloom(node, {}) == 5


def test_subclasses_take_their_base_class_row(db):
    class Name(ast.Identifier):
        pass

    assert termloom(Name("x"), db) is sdk(db, "x")


# --- the public helpers --------------------------------------------------------------


def test_single_index_is_returned_untranslated():
    index = ast.Identifier("i")
    assert extract_single_index([index]) is index


@pytest.mark.parametrize(
    "index, text",
    [
        ([], "Only single index is supported."),
        ([ast.IntegerLiteral(1), ast.IntegerLiteral(2)], "Only single index is supported."),
        (ast.DiscreteSet(values=[ast.IntegerLiteral(1)]), "Only single index is supported."),
        ((ast.IntegerLiteral(1),), "Only single index is supported."),
        ([ast.RangeDefinition(start=None, end=None, step=None)], ""),
        ([1], ""),
    ],
)
def test_single_index_assertions(index, text):
    with pytest.raises(AssertionError) as info:
        extract_single_index(index)
    assert str(info.value) == text


def test_single_index_assertions_are_skipped_under_optimize():
    out = run_child(
        """
        from openqasm3 import ast
        from orvane.passes.code_generation.termloom import extract_single_index
        print(extract_single_index([1, 2]))
        try:
            extract_single_index(ast.DiscreteSet(values=[]))
        except TypeError:
            print("not subscriptable")

        class Unmeasured(list):
            def __len__(self):
                raise RuntimeError("the assertion's expression was evaluated")

        print(extract_single_index(Unmeasured([7])))
        """,
        "-O",
    )
    assert out.returncode == 0, out.stderr
    assert out.stdout.endswith("1\nnot subscriptable\n7\n")


@pytest.mark.parametrize(
    "value, target, expected",
    [
        (True, ast.IntType(), 1),
        (2.9, ast.UintType(size=ast.IntegerLiteral(8)), 2),
        (3, ast.FloatType(), 3.0),
        (2, ast.BoolType(), True),
    ],
)
def test_cast_of_plain_values(value, target, expected):
    result = _cast_expression(value, target)
    assert result == expected and type(result) is type(expected)


def test_cast_to_another_type_is_refused_whatever_the_value():
    with pytest.raises(NotImplementedError, match=r"^Unsupported cast type: ComplexType\("):
        _cast_expression(1, ast.ComplexType(base_type=None))


def test_arguments_by_name(db):
    node = expression("x + 1")
    assert str(termloom(oq_expression=node, variables_db=db)) == "(v1 + 1)"
    assert module._parse_binary_expression(oq_expression=node, variables_db=db) is not None
    assert str(module._parse_unary_expression(expression("-x"), db)) == "(-v1)"


# --- depth ---------------------------------------------------------------------------


def test_long_left_deep_chains_translate(db):
    node = ast.Identifier("x")
    for _ in range(500):
        node = ast.BinaryExpression(op=ast.BinaryOperator["+"], lhs=node, rhs=ast.IntegerLiteral(1))
    text = str(termloom(node, db))
    assert text.startswith("(" * 500 + "v1 + 1)") and text.count("+ 1)") == 500


DEEP_SHAPES = {
    "negations": 'ast.UnaryExpression(op=ast.UnaryOperator["-"], expression=node)',
    "left-deep sums": 'ast.BinaryExpression(op=ast.BinaryOperator["+"], lhs=node, rhs=ast.IntegerLiteral(1))',
    "casts": "ast.Cast(type=ast.IntType(), argument=node)",
    "nested arrays": "ast.ArrayLiteral(values=[node])",
    # (node * 1ns) / 1ns: every level a ratio of two durations, within the ratio above it.
    "ratios of durations": 'ast.BinaryExpression(op=ast.BinaryOperator["/"], lhs=ast.BinaryExpression('
                           'op=ast.BinaryOperator["*"], lhs=node, rhs=ast.DurationLiteral(1.0, ast.TimeUnit.ns)), '
                           'rhs=ast.DurationLiteral(1.0, ast.TimeUnit.ns))',
    "durations added": 'ast.BinaryExpression(op=ast.BinaryOperator["+"], lhs=node, '
                       'rhs=ast.DurationLiteral(1.0, ast.TimeUnit.ns))',
    "durations compared": 'ast.BinaryExpression(op=ast.BinaryOperator["<"], '
                          'lhs=ast.DurationLiteral(1.0, ast.TimeUnit.ns), '
                          'rhs=ast.BinaryExpression(op=ast.BinaryOperator["+"], lhs=ast.DurationLiteral(2.0, '
                          'ast.TimeUnit.ns), rhs=ast.Cast(type=ast.IntType(), argument=node)))',
}


@pytest.mark.parametrize("shape", DEEP_SHAPES)
@pytest.mark.parametrize("limit", [None, 10**6])
def test_deep_expression_raises_recursion_error_without_crashing(shape, limit):
    out = run_child(
        f"""
        import sys
        from openqasm3 import ast
        from orvane.passes.code_generation.termloom import termloom
        node = ast.IntegerLiteral(1)
        for _ in range(200000):
            node = {DEEP_SHAPES[shape]}
        if {limit!r}:
            sys.setrecursionlimit({limit!r})
        try:
            termloom(node, {{}})
        except RecursionError:
            print("recursion error")
        """
    )
    assert out.returncode == 0, out.stderr
    assert out.stdout.endswith("recursion error\n")
