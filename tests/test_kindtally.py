"""Counting syntax-tree nodes by exact class."""
import textwrap
from collections import Counter

from openqasm3 import ast
from openqasm3.parser import parse
from openqasm3.visitor import QASMVisitor

from orvane.configurations.coresite import Coresite
from orvane.passes.kindtally import Kindtally, count_node_types
from orvane.passes.parsing.sitelinker import Sitelinker
from orvane.passes.seedsplitter import ClassicalDeclarationSeedsplitter
from orvane.programs import OpenQasmProgram

from childrun import run_child


def test_root_and_every_reached_node_count_once():
    counter = count_node_types(parse("qubit q;"))
    assert type(counter) is Counter
    assert counter == {ast.Program: 1, ast.QubitDeclaration: 1, ast.Identifier: 1}


def test_absent_class_reads_zero_without_being_added():
    counter = count_node_types(parse("qubit q;"))
    assert counter[ast.IODeclaration] == 0
    assert ast.IODeclaration not in counter


def test_case_blocks_are_passed_over_and_the_default_block_is_reached():
    tree = parse("int i; switch (i) { case 0 { input int a; } default { output int b; } }")
    counter = count_node_types(tree)
    assert counter[ast.IODeclaration] == 1
    assert counter[ast.IntegerLiteral] == 0


def test_index_lists_are_passed_over():
    counter = count_node_types(parse("qubit[2] q; x q[1];"))
    assert counter[ast.IndexedIdentifier] == 1
    assert counter[ast.Identifier] == 3
    assert counter[ast.IntegerLiteral] == 1  # the register size, not the index


def test_derived_class_counts_under_its_own_class():
    tree = Sitelinker()(OpenQasmProgram(parse("x $1;"))).ast
    counter = count_node_types(tree)
    assert counter[Coresite] == 1 and counter[ast.Identifier] == 1


def test_a_node_under_two_parents_counts_twice():
    tree = parse("int x = 1;")
    ClassicalDeclarationSeedsplitter().visit(tree)
    assert count_node_types(tree)[ast.Identifier] == 2


def test_each_call_gives_a_separate_counter():
    tree = parse("int x = 1;")
    first, second = count_node_types(tree), count_node_types(tree)
    assert first == second and first is not second


def test_one_tally_adds_up_its_walks_and_hands_no_context_on():
    class Seeing(Kindtally):
        def __init__(self):
            super().__init__()
            self.contexts = []

        def visit_Identifier(self, node, context=None):
            self.contexts.append(context)

    tally = Seeing()
    assert isinstance(tally, QASMVisitor)
    tally.visit(parse("qubit q;"), "context")
    tally.visit(parse("qubit r;"))
    assert tally.counter == {ast.Program: 2, ast.QubitDeclaration: 2}
    assert tally.contexts == [None, None]


def test_deep_nesting_raises_recursion_error_at_any_limit():
    code = textwrap.dedent(
        """
        import sys
        from openqasm3 import ast
        from orvane.passes.kindtally import count_node_types

        expression = ast.Identifier("x")
        for _ in range(400000):
            expression = ast.UnaryExpression(ast.UnaryOperator["-"], expression)
        sys.setrecursionlimit(10**7)
        try:
            count_node_types(expression)
        except RecursionError:
            print("RecursionError")
        """
    )
    status, last, err = run_child(code)
    assert (status, last) == (0, "RecursionError"), err
