"""Constant resolution: declarations leave the tree and every use takes the constant's expression."""
import pytest
from openqasm3 import ast, dumps
from openqasm3.parser import parse

from orvane.passes.code_resolving.solidifier import ConstantsGatherer, ConstantsResolver, Solidifier
from orvane.passes.constants import CONSTANTS
from orvane.passes.parsing.validators import RedeclarationException
from orvane.passes.stagework import Optimization, Step, Validation
from orvane.programs import OpenQasmProgram, TextualProgram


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
    tree = solidify("const int c = 3; c = 4; for int c in [0:1] { }")
    assignment, loop = tree.statements
    assert assignment.lvalue == ast.IntegerLiteral(3) and assignment.op.name == "="
    assert loop.identifier == ast.IntegerLiteral(3)


def test_initial_values_are_resolved_against_earlier_constants():
    # Predefined and earlier constants inside an initial value are resolved;
    # a constant declared later stays a name, of a kind not known: cast to the type.
    tree = parse("""
        const float half = pi / 2;
        const int a = 2;
        const int b = a * 3;
        const int early = late;
        const int late = 1;
        float x = half; int y = b; int z = early;
    """)
    Solidifier()(OpenQasmProgram(tree))
    x, y, z = tree.statements
    assert x.init_expression.lhs is CONSTANTS["pi"]
    assert dumps(y).strip() == "int y = 2 * 3;"
    assert z.init_expression == ast.Cast(ast.IntType(), ast.Identifier("late"))


def test_float_constant_of_a_whole_literal_stores_a_float_literal():
    tree = parse(f"const float k = 4; const float big = {10 ** 400}; const int n = 4; x = k; y = big; z = n;")
    big, n = tree.statements[1].init_expression, tree.statements[2].init_expression
    Solidifier()(OpenQasmProgram(tree))
    x, y, z = (statement.rvalue for statement in tree.statements)
    assert type(x) is ast.FloatLiteral and repr(x.value) == "4.0"
    # No float holds the big integer, so it is stored as written; an int constant keeps its node.
    assert y is big and z is n


@pytest.mark.parametrize(
    "declaration, stored, as_written",
    [
        ("const int k = 2.7;", "2", False),
        ("const int k = -1.7;", "-1", False),
        ("const uint k = true;", "1", False),
        ("const bool k = 2;", "true", False),
        ("const bit k = -0.0;", "false", False),
        ("const float k = -2;", "-2.0", False),
        ("const float[64] k = 7 - 4;", "float[64](7 - 4)", False),
        ("const int k = x;", "int(x)", False),
        ("const bool k = 1 + 1;", "bool(1 + 1)", False),
        # A value known to be of the declared type, or a type without conversion, as written.
        ("const int k = -4 / 3;", "-4 / 3", True),
        ("const bool k = 1 < 2;", "1 < 2", True),
        ("const float k = 1.5 * x;", "1.5 * x", True),
        ("const angle k = 2;", "2", True),
        ("const int k = 1e400;", "inf", True),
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


def test_deep_expression_fails_cleanly(run_isolated):
    # At the default and at a raised recursion limit: RecursionError, never a crash.
    run_isolated("""
        import sys
        from openqasm3 import ast
        from openqasm3.parser import parse
        from orvane.passes.code_resolving.solidifier import Solidifier
        from orvane.programs import OpenQasmProgram
        outcomes = []
        for limit in (1000, 10**6):
            sys.setrecursionlimit(limit)
            tree = parse("const int c = 1; int x = 0;")
            expression = ast.Identifier("c")
            for _ in range(200000):
                expression = ast.UnaryExpression(ast.UnaryOperator["-"], expression)
            tree.statements[1].init_expression = expression
            try:
                Solidifier()(OpenQasmProgram(tree))
            except RecursionError:
                outcomes.append("RecursionError")
        print(outcomes)
    """, expect="['RecursionError', 'RecursionError']")
