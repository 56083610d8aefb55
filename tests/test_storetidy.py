"""Compound-assignment rewriting: x op= y becomes x = x op y."""
import pytest
from openqasm3 import ast, dumps
from openqasm3.parser import parse

from orvane.passes.code_resolving.storetidy import (
    BASIC_ASSIGNMENT_OP,
    OPENQASM_ASSIGNMENT_OPERATOR_SYMBOL,
    ClassicalAssignmentToBinaryExpression,
    ClassicalStoretidy,
)
from orvane.passes.stagework import Optimization, Step, Validation
from orvane.programs import OpenQasmProgram, TextualProgram


def tidy(source):
    tree = parse(source)
    result = ClassicalStoretidy()(OpenQasmProgram(tree))
    assert isinstance(result, OpenQasmProgram) and result.ast is tree
    return tree


def test_module_constants_and_step_kind():
    assert OPENQASM_ASSIGNMENT_OPERATOR_SYMBOL == "="
    assert BASIC_ASSIGNMENT_OP is ast.AssignmentOperator["="]
    step = ClassicalStoretidy()
    assert step.name == "ClassicalStoretidy" and isinstance(step, Step)
    assert not isinstance(step, (Optimization, Validation))
    with pytest.raises(AssertionError):
        step(TextualProgram("x += 1;"))


@pytest.mark.parametrize(
    "compound, binary",
    [("+=", "+"), ("-=", "-"), ("*=", "*"), ("/=", "/"), ("%=", "%"), ("**=", "**"),
     ("&=", "&"), ("|=", "|"), ("^=", "^"), ("<<=", "<<"), (">>=", ">>")],
)
def test_compound_operator_becomes_its_binary_operator(compound, binary):
    assert ClassicalAssignmentToBinaryExpression._extract_binary_operation(
        ast.AssignmentOperator[compound]) is ast.BinaryOperator[binary]
    tree = tidy(f"int x; int y; x {compound} y;")
    assignment = tree.statements[2]
    assert dumps(assignment).strip() == f"x = x {binary} y;"
    assert assignment.op is BASIC_ASSIGNMENT_OP
    assert assignment.lvalue is assignment.rvalue.lhs


def test_right_side_stays_whole():
    tree = parse("int x; x -= y + z;")
    right = tree.statements[1].rvalue
    ClassicalStoretidy()(OpenQasmProgram(tree))
    assignment = tree.statements[1]
    assert dumps(assignment).strip() == "x = x - (y + z);"
    assert assignment.rvalue.rhs is right


def test_plain_assignments_stay_the_same_objects():
    tree = parse("array[int[8], 2] a; int x; x = 1; a[0] = 2;")
    before = list(tree.statements)
    ClassicalStoretidy()(OpenQasmProgram(tree))
    assert all(a is b for a, b in zip(tree.statements, before))


def test_compound_assignment_to_an_indexed_target_is_refused():
    tree = parse("array[int[8], 2] a; a[0] += 1;")
    target = tree.statements[1].lvalue
    with pytest.raises(NotImplementedError) as info:
        ClassicalStoretidy()(OpenQasmProgram(tree))
    assert info.value.args == ("Indexed identifier is not supported:", target)
    assert str(info.value) == f"('Indexed identifier is not supported:', {target!r})"


def test_tilde_assignment_fails_with_the_lookup_error():
    with pytest.raises(KeyError) as info:
        tidy("int x; x ~= 1;")
    assert info.value.args == ("~",)


def test_every_block_is_rewritten_and_earlier_rewrites_stay_on_error():
    tree = tidy("""
        int x; int i;
        if (true) { x += 1; } else { x -= 1; }
        while (x < 3) { x *= 2; }
        for int j in [0:2] { x <<= 1; }
        box { x |= 1; }
        switch (i) { case 0 { x ^= 1; } default { x %= 2; } }
    """)
    rewritten = [s for s in ast_statements(tree) if isinstance(s, ast.ClassicalAssignment)]
    assert len(rewritten) == 7
    assert all(s.op is BASIC_ASSIGNMENT_OP and isinstance(s.rvalue, ast.BinaryExpression)
               for s in rewritten)

    # A block that the walk finished before the failure stays rewritten.
    partly = parse("int x; if (true) { x += 1; } x ~= 2;")
    with pytest.raises(KeyError):
        ClassicalStoretidy()(OpenQasmProgram(partly))
    assert dumps(partly.statements[1].if_block[0]).strip() == "x = x + 1;"


def ast_statements(tree):
    """Every statement of the tree, switch cases included."""
    found = []

    def walk(value):
        if isinstance(value, ast.Statement):
            found.append(value)
        if isinstance(value, ast.QASMNode):
            for field in vars(value).values():
                walk(field)
        elif isinstance(value, (list, tuple)):
            for item in value:
                walk(item)

    walk(tree)
    return found


def test_program_without_compound_assignments_is_unchanged():
    source = "int x = 1; x = x + 1; qubit q; h q;"
    assert tidy(source) == parse(source)
