"""Allowed node types: a pre-order walk that refuses the program at the first node failing the
test, the exact-class membership test over a live set, what the walk reaches and what it passes
over, and the validator over the initial allow-list."""
import re

import pytest
from openqasm3 import ast
from openqasm3.parser import parse
from openqasm3.visitor import QASMVisitor

from orvane.configurations.coresite import Coresite, create_coresite
from orvane.passes.permitlist import INITIALLY_PERMITLIST
from orvane.passes.stagework import Validation, ValidationException
from orvane.passes.traitscreen import (
    AllowedNodeTypesValidator,
    AllowedTraitscreen,
    DisallowedNodeTypeException,
    InvalidFeatureException,
)
from orvane.programs import OpenQasmProgram, TextualProgram

from childrun import run_child


def program(source):
    return OpenQasmProgram(parse(source))


def refused_node(validator, given):
    with pytest.raises(DisallowedNodeTypeException) as caught:
        validator(given)
    return caught.value.node


def disallowed_text(cls):
    return (f"Nodes of type {cls} are not allowed, either because they are not supported or "
            "because they were removed during the compilation process.")


class TestLayout:
    def test_classes_and_bases(self):
        assert AllowedTraitscreen.__bases__[0] is Validation
        assert issubclass(AllowedTraitscreen, QASMVisitor)
        assert AllowedNodeTypesValidator.__bases__ == (AllowedTraitscreen,)
        assert InvalidFeatureException.__bases__ == (ValidationException,)
        assert DisallowedNodeTypeException.__bases__ == (InvalidFeatureException,)
        assert not [name for name in vars(AllowedTraitscreen) if name.startswith("visit_")]

    def test_names_are_class_names(self):
        assert AllowedTraitscreen(bool).name == "AllowedTraitscreen"
        assert AllowedNodeTypesValidator(set()).name == "AllowedNodeTypesValidator"

        class Renamed(AllowedNodeTypesValidator):
            pass

        assert Renamed(set()).name == "Renamed"

    def test_criterion_is_stored_unchanged(self):
        criterion = object()
        assert AllowedTraitscreen(criterion).criterion is criterion

    def test_error_texts_built_from_the_node(self):
        node = ast.Identifier("a")
        assert str(InvalidFeatureException(node)) == f"The node {node} contains an invalid feature."
        assert str(DisallowedNodeTypeException(node)) == disallowed_text("<class 'openqasm3.ast.Identifier'>")
        assert str(DisallowedNodeTypeException(create_coresite(2))) == disallowed_text(
            "<class 'orvane.configurations.coresite.Coresite'>")
        assert InvalidFeatureException(node=node).node is node


class TestWalk:
    def test_pre_order_every_reachable_node_once_and_program_returned_unchanged(self):
        seen = []
        given = program("qubit[2] q;\nx q[0];")
        before = repr(given.ast)
        assert AllowedTraitscreen(lambda node: seen.append(type(node).__name__) or True)(given) is given
        assert seen == ["Program", "QubitDeclaration", "Identifier", "IntegerLiteral",
                        "QuantumGate", "Identifier", "IndexedIdentifier", "Identifier"]
        assert repr(given.ast) == before

    @pytest.mark.parametrize("result", [None, 0, "", [], False])
    def test_a_false_result_refuses_the_root_first(self, result):
        given = program("qubit q;")
        with pytest.raises(InvalidFeatureException) as caught:
            AllowedTraitscreen(lambda node: result)(given)
        assert caught.value.node is given.ast
        assert type(caught.value) is InvalidFeatureException

    def test_outer_refused_node_is_reported_and_nothing_after_it_is_tested(self):
        seen = []

        def criterion(node):
            seen.append(type(node))
            return not isinstance(node, (ast.BinaryExpression, ast.IntegerLiteral))

        given = program("int a = 1 + 2;\nint b = 3;")
        with pytest.raises(InvalidFeatureException) as caught:
            AllowedTraitscreen(criterion)(given)
        assert type(caught.value.node) is ast.BinaryExpression
        assert seen[-1] is ast.BinaryExpression and ast.IntegerLiteral not in seen

    def test_criterion_errors_leave_unwrapped(self):
        def criterion(node):
            raise LookupError("from the criterion")

        with pytest.raises(LookupError, match="from the criterion"):
            AllowedTraitscreen(criterion)(program("qubit q;"))

    def test_a_hook_that_returns_lets_the_walk_go_on(self):
        reported = []

        class Collecting(AllowedTraitscreen):
            def _raise_exception(self, node):
                reported.append(type(node))

        given = program("int a = 1;\nint b = 2;")
        assert Collecting(lambda node: not isinstance(node, ast.IntegerLiteral))(given) is given
        assert reported == [ast.IntegerLiteral, ast.IntegerLiteral]

    def test_a_handler_added_by_a_subclass_takes_its_nodes_out_of_the_check(self):
        class SkipGates(AllowedNodeTypesValidator):
            def visit_QuantumGate(self, node):
                pass

        given = program("qubit q;\nctrl @ x q, q;")
        allowed = set(INITIALLY_PERMITLIST)
        assert SkipGates(allowed)(given) is given
        assert type(refused_node(AllowedNodeTypesValidator(allowed), given)) is ast.QuantumGateModifier

    def test_context_is_handed_on_unchanged(self):
        contexts = []

        class Recording(AllowedTraitscreen):
            def generic_visit(self, node, context=None):
                contexts.append(context)
                return super().generic_visit(node, context)

        Recording(bool).visit(parse("qubit q;"), "ctx")
        assert contexts == ["ctx"] * 3

    def test_program_of_another_kind_fails_the_assertion(self):
        seen = []
        with pytest.raises(AssertionError):
            AllowedTraitscreen(seen.append)(TextualProgram("qubit q;"))
        assert seen == []


SWITCH = """
int i = 1;
switch (i) {{
    case {case_label} {{ {case_body} }}
    default {{ {default_body} }}
}}
"""


class TestAllowList:
    def test_membership_by_exact_class_over_the_live_set(self):
        given = program("qubit q;\nx $3;")
        given.ast.statements[1].qubits[0] = create_coresite(3)
        allowed = {ast.Program, ast.QubitDeclaration, ast.Identifier, ast.QuantumGate}
        validator = AllowedNodeTypesValidator(allowed)
        assert type(refused_node(validator, given)) is Coresite
        allowed.add(Coresite)
        assert validator(given) is given
        allowed.remove(ast.QubitDeclaration)
        assert type(refused_node(validator, given)) is ast.QubitDeclaration

    @pytest.mark.parametrize("allowed", [set(), {ast.QubitDeclaration, ast.Identifier}])
    def test_a_set_without_program_refuses_every_program_at_its_root(self, allowed):
        given = OpenQasmProgram(ast.Program(statements=[]))
        with pytest.raises(DisallowedNodeTypeException) as caught:
            AllowedNodeTypesValidator(allowed)(given)
        assert caught.value.node is given.ast
        assert str(caught.value) == disallowed_text("<class 'openqasm3.ast.Program'>")

    def test_program_without_statements_tests_only_the_root(self):
        given = OpenQasmProgram(ast.Program(statements=[]))
        assert AllowedNodeTypesValidator({ast.Program})(given) is given

    @pytest.mark.parametrize(
        "allowed, arg_type",
        [(frozenset(), "frozenset"), ([], "list"), (None, "NoneType"),
         (type("Classes", (set,), {})(), "Classes")],
    )
    def test_only_an_exact_set_is_taken(self, allowed, arg_type):
        text = f"Argument 'allowed_node_types' has incorrect type (expected set, got {arg_type})"
        with pytest.raises(TypeError, match=f"^{re.escape(text)}"):
            AllowedNodeTypesValidator(allowed)

    @pytest.mark.parametrize(
        "case_label, case_body, default_body, refused",
        [
            ("sqrt(1.0)", "", "", None),
            ("1", "int k = sqrt(1.0);", "", None),
            ("1", "", "int k = sqrt(1.0);", ast.FunctionCall),
        ],
    )
    def test_case_labels_and_blocks_are_passed_over_the_default_block_is_not(
            self, case_label, case_body, default_body, refused):
        given = program(SWITCH.format(case_label=case_label, case_body=case_body,
                                      default_body=default_body))
        validator = AllowedNodeTypesValidator(INITIALLY_PERMITLIST)
        if refused is None:
            assert validator(given) is given
        else:
            assert type(refused_node(validator, given)) is refused

    def test_the_switch_target_is_tested(self):
        given = program("switch (sqrt(1.0)) { case 1 { } }")
        assert type(refused_node(AllowedNodeTypesValidator(INITIALLY_PERMITLIST), given)) is ast.FunctionCall

    def test_indices_of_indexed_operands_are_passed_over_a_set_index_is_not(self):
        validator = AllowedNodeTypesValidator(INITIALLY_PERMITLIST)
        given = program("qubit[2] q;\nx q[sqrt(1.0)];")
        assert validator(given) is given
        index_set = program("qubit[2] q;\nx q[{0, 1}];")
        assert validator(index_set) is index_set
        without_sets = AllowedNodeTypesValidator(set(INITIALLY_PERMITLIST) - {ast.DiscreteSet})
        assert type(refused_node(without_sets, index_set)) is ast.DiscreteSet


ACCEPTED = """
OPENQASM 3.0;
input float[64] theta;
output bit[2] c;
const int n = 2;
qubit[2] q;
int[32] a = 1;
uint b;
bool flag = true;
float[64] f = 0.5;
array[int[32], 3] arr = {1, 2, 3};
bit[2] bits = "01";
gate g(p) x0, x1 { rz(p) x0; cx x0, x1; }
g(theta) q[0], q[1];
gphase(0.1);
reset q;
barrier q;
delay[100ns] q[0];
c[0] = measure q[0];
measure q[1];
box { x q[0]; }
a += -b * 2;
f = float[64](a);
a = arr[0];
if (flag) { x q[0]; } else { y q[1]; }
while (a < 3) { a = a + 1; }
for int k in [0:2:4] { x q[0]; }
for int k in {1, 2} { x q[0]; }
switch (a) { case 1 { x q[0]; } default { } }
"""


@pytest.mark.parametrize(
    "source, refused",
    [
        ("float x = sqrt(2.0);", ast.FunctionCall),
        ("float x;\nx = sqrt(2.0);", ast.FunctionCall),
        ("duration d = 100ns;", ast.DurationType),
        ("const duration tau = 1.1us;", ast.DurationType),
        ("stretch s;", ast.StretchType),
        ("qubit[2] q;\nctrl @ x q[0], q[1];", ast.QuantumGateModifier),
        ("qubit q;\nx q;\n1 + 1;", ast.ExpressionStatement),
        ('include "stdgates.inc";', ast.Include),
        ("def f() { }", ast.SubroutineDefinition),
        ("extern f(int) -> int;", ast.ExternDeclaration),
    ],
)
def test_initial_allow_list_refuses(source, refused):
    node = refused_node(AllowedNodeTypesValidator(INITIALLY_PERMITLIST), program(source))
    assert type(node) is refused


def test_initial_allow_list_accepts_the_supported_language_with_physical_qubits():
    validator = AllowedNodeTypesValidator(INITIALLY_PERMITLIST)
    given = program(ACCEPTED + "x $2;\n")
    assert validator(given) is given
    given.ast.statements[-1].qubits[0] = create_coresite(2)
    assert validator(given) is given


def test_function_call_text_names_the_parser_class():
    with pytest.raises(DisallowedNodeTypeException) as caught:
        AllowedNodeTypesValidator(INITIALLY_PERMITLIST)(program("float x = sqrt(2.0);"))
    assert str(caught.value) == disallowed_text("<class 'openqasm3.ast.FunctionCall'>")


@pytest.mark.parametrize("limit", ["", "sys.setrecursionlimit(10**8)"])
def test_deep_trees_raise_recursion_error_and_never_crash(limit):
    code = (
        "import sys\n"
        f"{limit}\n"
        "from openqasm3 import ast\n"
        "from orvane.passes.permitlist import INITIALLY_PERMITLIST\n"
        "from orvane.passes.traitscreen import AllowedNodeTypesValidator\n"
        "from orvane.programs import OpenQasmProgram\n"
        "node = ast.IntegerLiteral(1)\n"
        "for _ in range(1_000_000):\n"
        "    node = ast.UnaryExpression(ast.UnaryOperator['-'], node)\n"
        "tree = ast.Program(statements=[ast.ClassicalAssignment(ast.Identifier('a'),\n"
        "                   ast.AssignmentOperator['='], node)])\n"
        "try:\n"
        "    AllowedNodeTypesValidator(INITIALLY_PERMITLIST)(OpenQasmProgram(tree))\n"
        "except RecursionError:\n"
        "    print('refused')\n"
    )
    status, last_line, errors = run_child(code)
    assert (status, last_line) == (0, "refused"), errors
