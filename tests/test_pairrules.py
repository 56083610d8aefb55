"""Pair rules: algebraic identities for a binary expression with one literal side."""
import pytest
from openqasm3 import ast
from openqasm3.parser import parse

from orvane.passes.code_resolving.pairrules import (
    ANYTHING,
    CASES_TO_RETURN_FUNCTION,
    Anything,
    calculate_pairrules,
    return_lhs,
    return_literal_as_type_of_rhs,
    return_rhs,
)


def expression(text):
    """The expression of `text`, with x and y names."""
    return parse(f"y = {text};").statements[0].rvalue


def test_wildcard_equals_everything_and_hashes_by_its_text():
    assert ANYTHING == None and ANYTHING == 0 and ANYTHING == "x"  # noqa: E711
    assert not ANYTHING != 3
    assert hash(ANYTHING) == hash(str(ANYTHING)) and isinstance(ANYTHING, Anything)
    assert Anything.__bases__ == (object,)


def test_table_has_twenty_distinct_rows_in_order():
    rows = list(CASES_TO_RETURN_FUNCTION)
    assert len(rows) == 20
    assert rows[0] == (0, "/", ANYTHING) and rows[0][2] is ANYTHING
    assert [row[1] for row in rows] == ["/"] * 2 + ["*"] * 4 + ["+"] * 2 + ["-"] + ["&"] * 4 + ["|"] * 4 + ["**"] * 3
    # 0 ** x has no rule: it is 1 when x is 0.
    assert not any(row[0] is not ANYTHING and row[1] == "**" and row[0] == 0 for row in rows)
    assert [type(side) for row in rows[9:17] for side in row if side is not ANYTHING and not isinstance(side, str)] == [bool] * 8
    one_of_rhs_kind = CASES_TO_RETURN_FUNCTION[rows[17]]
    assert one_of_rhs_kind.__name__ == "_return_literal_as_type_of_rhs"


@pytest.mark.parametrize(
    "text, result",
    [
        ("x / 1", "lhs"), ("x / 1.0", "lhs"), ("x / true", "lhs"), ("0 / x", "lhs"), ("0.0 / x", "lhs"),
        ("x / 0", None), ("1 / x", None), ("2 / x", None),
        ("x * 0", "rhs"), ("0 * x", "lhs"), ("1 * x", "rhs"), ("x * 1", "lhs"), ("2 * x", None),
        ("0 + x", "rhs"), ("x + 0", "lhs"), ("x - 0", "lhs"), ("0 - x", None), ("x - 0.0", "lhs"),
        ("false & x", "lhs"), ("x & false", "rhs"), ("true & x", "rhs"), ("x & true", "lhs"),
        ("false | x", "rhs"), ("x | false", "lhs"), ("true | x", "lhs"), ("x | true", "rhs"),
        # Bitwise rules need a boolean literal: integers are not truth values there.
        ("0 & x", None), ("1 & x", None), ("x & 1", None), ("x | 1", None), ("1 | x", None),
        ("0 | x", None), ("x & 0.0", None),
        ("1 ** x", "lhs"), ("x ** 1", "lhs"), ("0 ** x", None), ("true ** x", "lhs"),
        ("x % 1", None), ("x ^ 0", None), ("x << 0", None), ("x >> 0", None), ("true && x", None),
        ("false || x", None), ("x == 0", None), ("x * y", None),
    ],
)
def test_rules_with_one_literal_side(text, result):
    node = expression(text)
    expected = {"lhs": node.lhs, "rhs": node.rhs, None: node}[result]
    assert calculate_pairrules(node) is expected


@pytest.mark.parametrize(
    "text, result",
    [
        # A side whose kind the expression itself tells: a cast, a comparison, float arithmetic.
        ("int(x) * 1", "lhs"), ("1 * int(x)", "rhs"), ("float(x) / 1", "lhs"), ("(1.5 * x) + 0", "lhs"),
        ("int(x) * 1.0", None), ("1.0 * int(x)", None), ("int(x) + 0.0", None), ("0.0 + int(x)", None),
        ("int(x) - 0.0", None), ("int(x) / 1.0", None), ("int(x) ** 1.0", None),
        ("(x < 1) + 0", None), ("(x < 1) * 1", None), ("(x < 1) / true", None),
        ("(x < 1) & true", "lhs"), ("true & (x < 1)", "rhs"), ("(x < 1) | true", "rhs"),
        ("(x < 1) | false", "lhs"), ("int(x) & true", None), ("true | int(x)", None),
        ("int(x) | false", "lhs"), ("float(x) & false", None),
        # A literal result is a literal of the expression's kind.
        ("float(x) * 0", ast.FloatLiteral(0.0)), ("0 * float(x)", ast.FloatLiteral(0.0)),
        ("0 / float(x)", ast.FloatLiteral(0.0)), ("1 ** float(x)", ast.FloatLiteral(1.0)),
        ("float(x) ** 0", ast.FloatLiteral(1.0)), ("int(x) ** false", ast.IntegerLiteral(1)),
        ("int(x) & false", ast.IntegerLiteral(0)), ("false & int(x)", ast.IntegerLiteral(0)),
        ("(x < 1) & false", ast.BooleanLiteral(False)), ("(x < 1) * 0", ast.IntegerLiteral(0)),
        ("int(x) * 0", "rhs"), ("0.0 * int(x)", "lhs"),
        # A duration stays one: no literal has its kind, and a ratio of two durations is a float.
        ("0 * 2.5ns", None), ("2.5ns * 0", None), ("0.0 * (x * 1ns)", None), ("0 / 1ns", None),
        ("2.5ns * 1", "lhs"), ("1 * (x * 1ns)", "rhs"), ("2.5ns / 1", "lhs"),
        # A number beside a duration counts its whole cycles: the sum is a number, not a duration.
        ("(x * 1ns) + 0", None), ("0.0 + 2.5ns", None), ("(x * 1ns) - false", None),
        ("2.5ns * 1.0", "lhs"), ("(1ns / 2ns) * 1.0", "lhs"), ("(1ns / 2ns) * 0", ast.FloatLiteral(0.0)),
    ],
)
def test_rules_keep_the_kind_of_the_expression(text, result):
    node = expression(text)
    found = calculate_pairrules(node)
    if isinstance(result, ast.Expression):
        assert found == result and type(found.value) is type(result.value)
    else:
        assert found is {"lhs": node.lhs, "rhs": node.rhs, None: node}[result]


@pytest.mark.parametrize(
    "text, literal",
    [("x ** 0", ast.IntegerLiteral(1)), ("x ** 0.0", ast.FloatLiteral(1.0)),
     ("x ** false", ast.BooleanLiteral(True))],
)
def test_power_of_zero_is_a_new_one_of_the_exponent_kind(text, literal):
    node = expression(text)
    first, second = calculate_pairrules(node), calculate_pairrules(node)
    assert first == literal and type(first.value) is type(literal.value)
    assert first is not second and first is not node.rhs


def test_first_row_decides_when_both_sides_are_literals():
    for text in ["0 * 0", "5 / 1", "0 / 1"]:
        node = expression(text)
        assert calculate_pairrules(node) is node.lhs
    # x ** 0 comes before 1 ** x; 0 ** 0 is 1 like the host computes it.
    assert calculate_pairrules(expression("1 ** 0")) == ast.IntegerLiteral(1)
    assert calculate_pairrules(expression("0 ** 0")) == ast.IntegerLiteral(1)


def test_result_functions():
    a, b = ast.Identifier("a"), ast.Identifier("b")
    assert return_lhs(a, b) is a and return_rhs(lhs=a, rhs=b) is b
    made = return_literal_as_type_of_rhs(1)
    assert made(a, ast.IntegerLiteral(7)) == ast.IntegerLiteral(1)
    with pytest.raises(TypeError, match=r"^Type <class 'openqasm3.ast.Identifier'> is not supported\.$"):
        made(a, b)


def test_errors_reach_the_caller():
    with pytest.raises(AttributeError):
        calculate_pairrules(ast.Identifier("x"))
