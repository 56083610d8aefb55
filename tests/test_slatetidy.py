"""Declaration splitting in the generation pass: initial values become statements of their own."""
import pytest
from openqasm3 import ast
from openqasm3.parser import parse

from orvane.configurations.coresite import Coresite
from orvane.configurations.rigsheet import Rigsheet
from orvane.passes.code_generation.feedswap import DeclarationResolvingStep
from orvane.passes.code_generation.seatplan import Seatplan
from orvane.passes.code_generation.slatetidy import Slatetidy
from orvane.passes.parsing.sitelinker import Sitelinker
from orvane.passes.seedsplitter import ClassicalDeclarationSeedsplitter
from orvane.passes.stagework import Optimization, Step, Validation
from orvane.programs import OpenQasmProgram


def split(source):
    return Slatetidy()(OpenQasmProgram(parse(source))).ast.statements


def shape(statements):
    return [type(s).__name__ for s in statements]


def test_is_a_plain_step_named_after_its_class():
    step = Slatetidy()
    assert isinstance(step, Step) and not isinstance(step, (Validation, Optimization))
    assert step.name == "Slatetidy"


def test_result_is_a_new_program_around_the_same_root():
    program = OpenQasmProgram(parse("int x = 5;"))
    result = Slatetidy()(program)
    assert type(result) is OpenQasmProgram and result is not program and result.ast is program.ast


def test_expression_initial_value_becomes_an_assignment_sharing_the_identifier():
    declaration, assignment = split("int x = 5;")
    assert type(declaration) is ast.ClassicalDeclaration and declaration.init_expression is None
    assert type(assignment) is ast.ClassicalAssignment
    assert assignment.op is ast.AssignmentOperator["="]
    assert assignment.lvalue is declaration.identifier
    assert assignment.rvalue == ast.IntegerLiteral(5)


def test_measurement_initial_value_becomes_a_measurement_statement():
    _, declaration, measurement = split("qubit q; bit b = measure q;")
    assert type(measurement) is ast.QuantumMeasurementStatement
    assert measurement.target is declaration.identifier
    assert measurement.measure.qubit.name == "q"


def test_bare_declaration_is_replaced_by_a_new_node_without_source_position():
    program = OpenQasmProgram(parse("int x;"))
    original = program.ast.statements[0]
    (replacement,) = Slatetidy()(program).ast.statements
    assert replacement is not original and replacement == original
    assert replacement.span is None and replacement.identifier is original.identifier


def test_declarations_in_every_block_are_split_case_blocks_included():
    source = """
    int i;
    if (i == 0) { int a = 1; } else { int b = 2; }
    while (i < 1) { int c = 3; }
    for int j in [0:1] { int d = 4; }
    box { int e = 5; }
    switch (i) { case 0 { int f = 6; } case 1, 2 { int g = 7; } default { int h = 8; } }
    """
    statements = split(source)
    blocks = [
        statements[1].if_block,
        statements[1].else_block,
        statements[2].block,
        statements[3].block,
        statements[4].body,
        statements[5].cases[0][1].statements,
        statements[5].cases[1][1].statements,
        statements[5].default.statements,
    ]
    assert all(shape(block) == ["ClassicalDeclaration", "ClassicalAssignment"] for block in blocks)
    assert [block[1].rvalue.value for block in blocks] == [1, 2, 3, 4, 5, 6, 7, 8]


def test_the_shared_splitter_itself_still_passes_case_blocks_over():
    tree = parse("int i; switch (i) { case 0 { int f = 6; } }")
    ClassicalDeclarationSeedsplitter().visit(tree)
    assert shape(tree.statements[1].cases[0][1].statements) == ["ClassicalDeclaration"]


def test_other_declarations_stay_unchanged():
    program = OpenQasmProgram(parse("const int c = 3; input int a; output bit r; qubit q;"))
    before = list(program.ast.statements)
    after = Slatetidy()(program).ast.statements
    assert all(a is b for a, b in zip(before, after)) and len(after) == 4


def test_program_without_statements_stays_empty():
    assert split("OPENQASM 3.0;") == []


def test_unsupported_initial_value_raises_not_implemented():
    tree = parse("int x = 1;")
    tree.statements[0].init_expression = ast.QuantumGate([], ast.Identifier("h"), [], [])
    with pytest.raises(NotImplementedError, match="^Unsupported init type - <class 'openqasm3.ast.QuantumGate'>$"):
        Slatetidy()(OpenQasmProgram(tree))


@pytest.mark.parametrize("given", [None, parse("int x;")])
def test_anything_but_an_openqasm_program_fails_the_bare_assertion(given):
    with pytest.raises(AssertionError) as info:
        Slatetidy()(given)
    assert str(info.value) == ""


def test_a_root_that_is_no_program_node_fails_the_bare_assertion():
    with pytest.raises(AssertionError) as info:
        Slatetidy()(OpenQasmProgram(ast.CompoundStatement([])))
    assert str(info.value) == ""


def test_the_declaration_steps_and_allocation_together():
    source = """
    input int n;
    output bit[2] c;
    qubit[2] q;
    int i = n + 1;
    switch (i) { case 0 { bit b = measure q[1]; } }
    c[0] = measure q[0];
    cx q[0], $1;
    """
    program = Sitelinker()(OpenQasmProgram(parse(source)))
    for step in (Slatetidy(), DeclarationResolvingStep(), Seatplan(Rigsheet({}, {0: (), 1: (), 2: ()}))):
        program = step(program)
    statements = program.ast.statements
    assert shape(statements) == [
        "VexaDeclaration", "VexaDeclaration", "VexaDeclaration", "ClassicalAssignment",
        "SwitchStatement", "QuantumMeasurementStatement", "QuantumGate",
    ]
    assert [(s.var.name, s.is_input, s.is_output) for s in statements[:3]] == [
        ("n", True, False), ("c", False, True), ("i", False, False),
    ]
    case_block = statements[4].cases[0][1].statements
    assert shape(case_block) == ["VexaDeclaration", "QuantumMeasurementStatement"]
    assert case_block[1].measure.qubit == Coresite(name="$2", index=2)
    assert statements[5].measure.qubit == Coresite(name="$0", index=0)
    assert statements[6].qubits == [Coresite(name="$0", index=0), Coresite(name="$1", index=1)]
    assert all(type(q) is Coresite for q in statements[6].qubits)
