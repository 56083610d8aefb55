"""The syntax-tree printer: its five rules, the one-line test of lists, tab indentation, and
deep trees ending in RecursionError rather than a crash."""
import re

import pytest
from openqasm3 import ast
from openqasm3.parser import parse

from orvane.configurations.coresite import create_coresite
from orvane.printer import can_fit_one_line, format_node, print_node

from childrun import run_child


def floats(count):
    return [ast.FloatLiteral(0.25) for _ in range(count)]


class TestRules:
    @pytest.mark.parametrize(
        "value, text",
        [
            ("plain text", "plain text"),
            (None, "None"),
            (12, "12"),
            ((1, "a"), "(1, 'a')"),
            (ast.Identifier("q"), '"q"'),
            (create_coresite(3), '"$3"'),
            (ast.Identifier('a"b'), '"a"b"'),
            (ast.BooleanLiteral(True), "True"),
            (ast.BooleanLiteral(False), "False"),
            (ast.IntegerLiteral(10**30), str(10**30)),
            (ast.FloatLiteral(0.25), "0.25"),
            ([], "[]"),
            ([ast.Identifier("a"), ast.IntegerLiteral(1)], '["a", 1]'),
        ],
    )
    def test_values_that_print_on_one_line(self, value, text):
        assert format_node(value) == text

    def test_a_tuple_prints_as_the_host_shows_it_not_by_the_rules(self):
        label = ast.IntegerLiteral(1)
        assert format_node((label,)) == f"({label!r},)"

    def test_text_subclass_prints_through_its_own_str(self):
        class Shown(str):
            def __str__(self):
                return "shown"

        assert format_node(Shown("raw")) == "shown"

    def test_five_short_items_fit_and_six_take_one_line_each(self):
        assert format_node(floats(5)) == "[0.25, 0.25, 0.25, 0.25, 0.25]"
        assert format_node(floats(6)) == "[\n" + "\t0.25\n" * 6 + "]"

    def test_node_attributes_in_dictionary_order_without_span_and_list_one_level_deeper(self):
        node = ast.DiscreteSet(values=floats(6))
        node.span = ast.Span(1, 0, 1, 5)
        assert format_node(node) == "DiscreteSet(\n\tvalues=[\n" + "\t\t0.25\n" * 6 + "\t]\n)"

    def test_nested_nodes_indent_one_tab_per_level(self):
        tree = parse("x q;")
        assert format_node(tree) == (
            "Program(\n"
            "\tstatements=[\n"
            "\t\tQuantumGate(\n"
            "\t\t\tannotations=[]\n"
            "\t\t\tmodifiers=[]\n"
            '\t\t\tname="x"\n'
            "\t\t\targuments=[]\n"
            '\t\t\tqubits=["q"]\n'
            "\t\t\tduration=None\n"
            "\t\t)\n"
            "\t]\n"
            "\tversion=None\n"
            ")"
        )

    def test_other_literals_print_as_nodes(self):
        literal = ast.DurationLiteral(10.0, ast.TimeUnit.ns)
        assert format_node(literal) == "DurationLiteral(\n\tvalue=10.0\n\tunit=TimeUnit.ns\n)"

    def test_attribute_set_later_is_shown_at_its_place(self):
        node = ast.Identifier("a")
        node.extra = 1
        expression = ast.UnaryExpression(ast.UnaryOperator["-"], node)
        expression.note = "later"
        assert format_node(expression) == 'UnaryExpression(\n\top=UnaryOperator.-\n\texpression="a"\n\tnote=later\n)'

    def test_a_node_whose_only_attribute_is_its_span(self):
        assert format_node(ast.BoolType(), 2) == "BoolType(\n\t\t)"
        assert format_node(ast.BoolType(), 0) == "BoolType(\n)"

    def test_depth_shifts_every_line_but_the_first(self):
        node = ast.DiscreteSet(values=[ast.Identifier("a")])
        assert format_node(node, 2) == 'DiscreteSet(\n\t\t\tvalues=["a"]\n\t\t)'
        assert format_node(node, depth=-3) == 'DiscreteSet(\nvalues=["a"]\n)'

    def test_a_small_node_with_a_line_break_still_fits_on_one_line(self):
        node = ast.BoolType()
        assert format_node([node, ast.Identifier("a")]) == '[BoolType(\n\t), "a"]'

    @pytest.mark.parametrize("depth, as_int", [(1.9, 1), (True, 1)])
    def test_depth_numbers_are_taken_as_integers(self, depth, as_int):
        node = ast.QuantumBarrier(qubits=[])
        assert format_node(node, depth) == format_node(node, as_int)

    def test_depth_that_is_not_a_number_is_refused(self):
        expected = "Argument 'depth' has incorrect type (expected int, got str)"
        with pytest.raises(TypeError, match=f"^{re.escape(expected)}"):
            format_node([], "1")

    def test_tree_is_left_unchanged(self):
        tree = parse("qubit[2] q;\nx q[0];")
        before = repr(tree)
        format_node(tree)
        assert repr(tree) == before


class TestOneLine:
    @pytest.mark.parametrize(
        "texts, limit, fits",
        [
            ([], 0, True),
            ([], -1, False),
            (["a" * 10, "b" * 10], 20, True),
            (["a" * 10, "b" * 11], 20, False),
            (["\n\t", ""], 2, True),
            (["abc"], 2.9, False),
            (["ab"], True, False),
            (["a"], 10**40, True),
        ],
    )
    def test_sum_of_lengths_at_most_the_limit(self, texts, limit, fits):
        assert can_fit_one_line(texts, limit) is fits
        assert can_fit_one_line(stringified_nodes=texts, max_characters_in_one_line=limit) is fits

    def test_default_limit_is_twenty(self):
        assert can_fit_one_line(["x" * 20]) and not can_fit_one_line(["x" * 21])

    @pytest.mark.parametrize(
        "args, arg, expected, given",
        [
            ((("a",),), "stringified_nodes", "list", "tuple"),
            ((type("Texts", (list,), {})(["a"]),), "stringified_nodes", "list", "Texts"),
            ((["a"], "20"), "max_characters_in_one_line", "int", "str"),
        ],
    )
    def test_arguments_of_the_wrong_type(self, args, arg, expected, given):
        text = f"Argument '{arg}' has incorrect type (expected {expected}, got {given})"
        with pytest.raises(TypeError, match=f"^{re.escape(text)}"):
            can_fit_one_line(*args)

    def test_item_without_a_length_raises_the_host_error(self):
        with pytest.raises(TypeError, match="has no len"):
            can_fit_one_line([1])


def test_print_node_writes_the_text_and_one_line_break(capsys):
    tree = parse("qubit q;")
    assert print_node(tree) is None
    assert capsys.readouterr().out == format_node(tree) + "\n"
    with pytest.raises(TypeError):
        print_node(tree, 1)


@pytest.mark.parametrize("limit", ["", "sys.setrecursionlimit(10**8)"])
def test_deep_trees_raise_recursion_error_and_never_crash(limit):
    code = (
        "import sys\n"
        f"{limit}\n"
        "from openqasm3 import ast\n"
        "from orvane.printer import format_node\n"
        "node = ast.IntegerLiteral(1)\n"
        "for _ in range(1_000_000):\n"
        "    node = ast.UnaryExpression(ast.UnaryOperator['-'], node)\n"
        "nested = []\n"
        "for _ in range(1_000_000):\n"
        "    nested = [nested]\n"
        "for value in (node, nested):\n"
        "    try:\n"
        "        format_node(value)\n"
        "    except RecursionError:\n"
        "        print('refused', end=' ')\n"
        "print()\n"
    )
    status, last_line, errors = run_child(code)
    assert (status, last_line) == (0, "refused refused"), errors
