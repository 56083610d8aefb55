"""Literal nodes that carry a plain value: the test for one and making one from a value."""

import openqasm3.ast as ast
import pytest

from orvane.passes.utils import (
    PythonLiterals,
    SupportedLiteralTypes,
    create_literal,
    is_qasm_literal,
)


class OwnInteger(ast.IntegerLiteral):
    pass


@pytest.mark.parametrize(
    "node, expected",
    [
        (ast.BooleanLiteral(value=False), True),
        (ast.IntegerLiteral(value=2**80), True),
        (ast.FloatLiteral(value=0.5), True),
        (OwnInteger(value=3), True),
        (ast.DurationLiteral(value=1.0, unit=ast.TimeUnit.ns), False),
        (ast.ArrayLiteral(values=[ast.IntegerLiteral(value=1)]), False),
        # its value is a text: its integer would land in every cell of a bit array
        (ast.BitstringLiteral(value=5, width=4), False),
        (ast.ImaginaryLiteral(value=1.0), False),
        (ast.Identifier(name="x"), False),
        (None, False),
    ],
)
def test_only_literals_with_a_plain_value_are_literals(node, expected):
    assert is_qasm_literal(node) is expected


@pytest.mark.parametrize(
    "value, node_class",
    [
        (True, ast.BooleanLiteral),  # a truth value is tested before an integer
        (False, ast.BooleanLiteral),
        (0, ast.IntegerLiteral),
        (-(2**100), ast.IntegerLiteral),
        (1.5, ast.FloatLiteral),
        (float("inf"), ast.FloatLiteral),
    ],
)
def test_created_literal_carries_the_value_unchanged_and_is_a_literal(value, node_class):
    node = create_literal(value)
    assert type(node) is node_class
    assert node.value is value
    assert is_qasm_literal(node)


@pytest.mark.parametrize("value", [1 + 2j, "1", None, [1]])
def test_values_without_a_literal_node_are_refused(value):
    with pytest.raises(TypeError, match=f"^Cannot create a literal from a value of type {type(value).__name__}$"):
        create_literal(value)


def test_aliases_name_the_value_kinds_and_the_node_classes():
    assert PythonLiterals.__args__ == (bool, int, float)
    assert SupportedLiteralTypes.__args__ == (ast.BooleanLiteral, ast.IntegerLiteral, ast.FloatLiteral)
