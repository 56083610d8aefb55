import copy
import sys

import pytest
from openqasm3 import ast
from openqasm3.parser import parse
from openqasm3.visitor import QASMTransformer

from orvane.configurations.coresite import Coresite
from orvane.passes.parsing.sitelinker import CoresitesTransformer, Sitelinker
from orvane.passes.stagework import Optimization, Step, Validation
from orvane.programs import OpenQasmProgram, TextualProgram


def rewrite_identifier(name):
    return CoresitesTransformer().visit_Identifier(ast.Identifier(name))


class TestIdentifierRule:
    @pytest.mark.parametrize(
        "name, index",
        [("$0", 0), ("$42", 42), ("$007", 7), ("$000", 0), ("$" + "9" * 40, int("9" * 40))],
    )
    def test_dollar_and_digits_become_a_coresite(self, name, index):
        node = rewrite_identifier(name)
        assert type(node) is Coresite
        assert node.index == index
        assert node.name == f"${index}"

    def test_leading_zeros_never_count_against_the_host_integer_text_limit(self):
        node = rewrite_identifier("$" + "0" * (sys.get_int_max_str_digits() + 10) + "3")
        assert (node.name, node.index) == ("$3", 3)

    @pytest.mark.parametrize(
        "name",
        ["q", "$", "$x", "$1a", "x$2", "$-1", "$ 1", "$1 ", "$\u0663", "$1\n", "$\ud800", ""],
    )
    def test_other_names_come_back_as_the_same_object(self, name):
        node = ast.Identifier(name)
        assert CoresitesTransformer().visit_Identifier(node) is node
        assert node.name == name

    def test_new_node_drops_the_source_position_and_leaves_the_identifier_alone(self):
        gate = parse("x $3;").statements[0]
        identifier = gate.qubits[0]
        assert identifier.span is not None
        node = CoresitesTransformer().visit_Identifier(identifier)
        assert node.span is None
        assert type(identifier) is ast.Identifier and identifier.name == "$3"

    def test_transformer_base_and_handlers(self):
        assert issubclass(CoresitesTransformer, QASMTransformer)
        assert CoresitesTransformer.__module__ == "orvane.passes.parsing.sitelinker"
        assert "visit_Identifier" in vars(CoresitesTransformer)
        assert "visit_SwitchStatement" in vars(CoresitesTransformer)


def operands(statement):
    return [(type(q).__name__, q.name) for q in statement.qubits]


SWITCH_SOURCE = """
int i = 1;
switch ($4) {
  case 0, $5 {
    x $1;
    switch (i) { case 1 { h $3; } }
  }
  default { x $2; }
}
"""


class TestTreeRewrite:
    def test_gate_call_on_a_hardware_qubit_and_a_declared_qubit(self):
        tree = parse("qubit q; cx $3, q;")
        CoresitesTransformer().visit(tree)
        assert operands(tree.statements[1]) == [("Coresite", "$3"), ("Identifier", "q")]
        assert tree.statements[1].qubits[0].index == 3

    def test_every_quantum_statement_and_expression_is_rewritten(self):
        tree = parse("bit c; measure $1 -> c; reset $2; barrier $3, $4; delay[10ns] $5;")
        CoresitesTransformer().visit(tree)
        measure, reset, barrier, delay = tree.statements[1:]
        assert type(measure.measure.qubit) is Coresite
        assert type(reset.qubits) is Coresite
        assert [q.index for q in barrier.qubits] == [3, 4]
        assert [q.index for q in delay.qubits] == [5]

    def test_switch_cases_default_and_nested_switch_are_entered(self):
        tree = parse(SWITCH_SOURCE)
        switch = tree.statements[1]
        cases = switch.cases
        CoresitesTransformer().visit(tree)
        assert switch.cases is cases
        assert type(switch.target) is Coresite and switch.target.index == 4
        labels, block = switch.cases[0]
        assert [type(label).__name__ for label in labels] == ["IntegerLiteral", "Identifier"]
        assert operands(block.statements[0]) == [("Coresite", "$1")]
        nested_labels, nested_block = block.statements[1].cases[0]
        assert operands(nested_block.statements[0]) == [("Coresite", "$3")]
        assert type(block.statements[1].target) is ast.Identifier
        assert operands(switch.default.statements[0]) == [("Coresite", "$2")]

    def test_switch_rewrite_follows_the_generic_walk_rules_for_results(self):
        # A subclass that drops, replaces and expands statements exercises
        # how the switch handler puts visit results back into lists and tuples.
        class Reshaping(CoresitesTransformer):
            def visit_QuantumGate(self, node):
                name = node.name.name
                if name == "drop":
                    return None
                visited = self.generic_visit(node)
                if name == "twice":
                    return [visited, copy.deepcopy(visited)]
                return visited

        tree = parse("int i; switch (i) { case 0 { drop $0; twice $1; keep $2; } }")
        Reshaping().visit(tree)
        labels, block = tree.statements[1].cases[0]
        names = [(s.name.name, s.qubits[0].index) for s in block.statements]
        assert names == [("twice", 1), ("twice", 1), ("keep", 2)]
        assert type(labels) is list

    def test_equal_but_distinct_nodes_for_each_occurrence(self):
        tree = parse("x $1; y $1;")
        CoresitesTransformer().visit(tree)
        first, second = (s.qubits[0] for s in tree.statements)
        assert first == second and first is not second

    def test_a_second_walk_changes_nothing(self):
        tree = parse(SWITCH_SOURCE)
        CoresitesTransformer().visit(tree)
        nodes = [tree.statements[1].target, tree.statements[1].default.statements[0].qubits[0]]
        snapshot = copy.deepcopy(tree)
        CoresitesTransformer().visit(tree)
        assert tree == snapshot
        assert tree.statements[1].target is nodes[0]
        assert tree.statements[1].default.statements[0].qubits[0] is nodes[1]

    def test_deeply_nested_switches_raise_recursion_error(self):
        block = ast.CompoundStatement([])
        tree = block
        for _ in range(sys.getrecursionlimit() * 2):
            inner = ast.CompoundStatement([])
            block.statements.append(
                ast.SwitchStatement(
                    ast.Identifier("$0"), [([ast.IntegerLiteral(0)], inner)], None
                )
            )
            block = inner
        with pytest.raises(RecursionError):
            CoresitesTransformer().visit(tree)


class TestSitelinkerStep:
    def test_is_a_plain_step_named_after_its_class(self):
        step = Sitelinker()
        assert isinstance(step, Step)
        assert not isinstance(step, (Validation, Optimization))
        assert step.name == "Sitelinker"
        assert vars(step) == {"name": "Sitelinker"}

    def test_rewrites_the_shared_tree_and_returns_a_new_program(self):
        program = OpenQasmProgram(parse("qubit q; cx $3, q;"))
        result = Sitelinker()(program)
        assert type(result) is OpenQasmProgram
        assert result is not program
        assert result.ast is program.ast
        gate = program.ast.statements[1]
        assert operands(gate) == [("Coresite", "$3"), ("Identifier", "q")]

    def test_running_on_its_own_output_changes_nothing(self):
        first = Sitelinker()(OpenQasmProgram(parse(SWITCH_SOURCE)))
        snapshot = copy.deepcopy(first.ast)
        second = Sitelinker()(first)
        assert second.ast is first.ast
        assert second.ast == snapshot

    def test_refuses_a_textual_program_without_message(self):
        with pytest.raises(AssertionError) as info:
            Sitelinker()(TextualProgram("x $0;"))
        assert info.value.args == ()
