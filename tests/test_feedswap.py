"""Declaration resolving: declarations become `VexaDeclaration`s carrying their target variables."""
import subprocess
import sys

import pytest
from openqasm3 import ast
from openqasm3.parser import parse
from openqasm3.visitor import QASMTransformer, QASMVisitor
from stravo import vexa

from orvane.passes.code_generation.feedswap import (
    DeclarationResolvingStep,
    DeclarationsResolver,
    UnsupportedTypeError,
    VexaDeclaration,
)
from orvane.passes.code_generation.seedfiller import UnsupportedTypeException
from orvane.passes.stagework import Optimization, Step, Validation
from orvane.programs import OpenQasmProgram
from orvane.regcell import Regcell, VexaArr


def resolved(source):
    return DeclarationResolvingStep()(OpenQasmProgram(parse(source))).ast.statements


def variable(node):
    """A `VexaDeclaration` as (marks, variable class, name, dtype, size)."""
    var = node.var
    return (node.is_input, node.is_output, type(var).__name__, var.name, var.dtype, getattr(var, "size", None))


# --- VexaDeclaration ----------------------------------------------------------------


def test_node_holds_exactly_its_marks_and_target_variable():
    node = VexaDeclaration("x", ast.IntType(ast.IntegerLiteral(8)))
    assert isinstance(node, ast.Statement)
    assert list(vars(node)) == ["is_input", "is_output", "var"]
    assert (node.is_input, node.is_output) == (False, False)
    assert type(node.var) is Regcell and node.var.name == "x" and node.var.dtype is int
    assert node.span is None


@pytest.mark.parametrize(
    "marks, stored",
    [({}, (False, False)), ({"is_input": 1}, (True, False)), ({"is_output": "yes"}, (False, True)),
     ({"is_input": None, "is_output": 0}, (False, False)), ({"is_input": True, "is_output": True}, (True, True))],
)
def test_marks_are_stored_as_truth_values(marks, stored):
    node = VexaDeclaration("b", ast.BoolType(), **marks)
    assert (node.is_input, node.is_output) == stored
    assert all(type(mark) is bool for mark in (node.is_input, node.is_output))


def test_marks_by_position():
    node = VexaDeclaration("b", ast.BoolType(), True, False)
    assert (node.is_input, node.is_output) == (True, False)


class NamedText(str):
    pass


@pytest.mark.parametrize("name", [None, 3, b"x", NamedText("x"), ast.Identifier("x")])
def test_name_must_be_exact_text_and_nothing_is_chosen_otherwise(name):
    # The type would be refused too, were it looked at.
    with pytest.raises(TypeError, match="Argument 'name' has incorrect type"):
        VexaDeclaration(name, ast.ArrayType(ast.AngleType(), []))


def test_errors_of_the_variable_choice_pass_out_unchanged():
    with pytest.raises(UnsupportedTypeException):
        VexaDeclaration("t", ast.AngleType(ast.IntegerLiteral(20)))


def test_text_form_equality_and_hashing_do_not_fail_on_the_missing_base_fields():
    first = VexaDeclaration("r", ast.BitType(ast.IntegerLiteral(4)), is_output=True)
    second = VexaDeclaration("r", ast.BitType(ast.IntegerLiteral(4)), is_output=True)
    assert repr(first) == f"VexaDeclaration(is_input=False, is_output=True, var={first.var!r})"
    assert first == first and first != second and first != object()
    assert len({first, second, first}) == 2
    assert first in [first] and first not in [second]


def test_generic_walks_find_nothing_below_the_node():
    seen = []

    class Recorder(QASMVisitor):
        def generic_visit(self, node, context=None):
            seen.append(type(node).__name__)
            return super().generic_visit(node, context)

    Recorder().visit(VexaDeclaration("i", ast.IntType()))
    assert seen == ["VexaDeclaration"]


# --- the step -----------------------------------------------------------------------


def test_step_and_resolver_kinds():
    step = DeclarationResolvingStep()
    assert isinstance(step, Step) and not isinstance(step, (Validation, Optimization))
    assert step.name == "DeclarationResolvingStep"
    assert issubclass(DeclarationsResolver, QASMTransformer)
    assert issubclass(UnsupportedTypeError, Exception)


@pytest.mark.parametrize(
    "source, expected",
    [
        ("input int a;", (True, False, "Regcell", "a", int, None)),
        ("output bit[4] r;", (False, True, "VexaArr", "r", bool, 4)),
        ("int x;", (False, False, "Regcell", "x", int, None)),
        ("input float[64] theta;", (True, False, "Regcell", "theta", vexa.fixed, None)),
        ("array[int[8], 3] a;", (False, False, "VexaArr", "a", int, 3)),
    ],
)
def test_declarations_become_target_variables(source, expected):
    (node,) = resolved(source)
    assert type(node) is VexaDeclaration
    assert variable(node) == expected


def test_result_is_a_new_program_around_the_same_root():
    program = OpenQasmProgram(parse("int x;"))
    result = DeclarationResolvingStep()(program)
    assert type(result) is OpenQasmProgram and result is not program and result.ast is program.ast


def test_declarations_in_every_block_are_replaced_case_blocks_included():
    source = """
    int i;
    if (i == 0) { int a; } else { int b; }
    while (i < 1) { int c; }
    for int j in [0:1] { int d; }
    box { int e; }
    switch (i) { case 0 { int f; } case 1, 2 { int g; } default { int h; } }
    """
    statements = resolved(source)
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
    assert [variable(block[0])[3] for block in blocks] == list("abcdefgh")
    assert all(type(block[0]) is VexaDeclaration for block in blocks)


def test_constant_and_qubit_declarations_and_the_loop_variable_stay():
    statements = resolved("const int n = 2; qubit[2] q; for int j in [0:1] { }")
    assert [type(s) for s in statements] == [ast.ConstantDeclaration, ast.QubitDeclaration, ast.ForInLoop]


def test_declaration_with_an_initial_value_fails_the_assertion():
    with pytest.raises(AssertionError) as info:
        resolved("int x; int y = 1;")
    assert str(info.value) == "In this step, the we should receive no init expression."


def test_unknown_io_keyword_is_refused():
    node = parse("input int a;").statements[0]
    node.io_identifier = "inout"
    with pytest.raises(UnsupportedTypeError) as info:
        DeclarationsResolver().visit(ast.Program([node]))
    assert info.value.node is node
    assert str(info.value) == "Unknown IO identifier - inout"


def test_unknown_io_keyword_text_is_the_keyword_text():
    node = parse("input int a;").statements[0]
    assert str(UnsupportedTypeError(node)) == "Unknown IO identifier - IOKeyword.input"


@pytest.mark.parametrize("given", [None, parse("int x;")])
def test_anything_but_an_openqasm_program_fails_the_bare_assertion(given):
    with pytest.raises(AssertionError) as info:
        DeclarationResolvingStep()(given)
    assert str(info.value) == ""


def test_running_twice_changes_nothing_more():
    program = OpenQasmProgram(parse("int x; if (true) { bit b; }"))
    once = DeclarationResolvingStep()(program)
    first = list(once.ast.statements)
    DeclarationResolvingStep()(once)
    assert all(a is b for a, b in zip(first, once.ast.statements))


def test_without_assertions_an_initial_value_is_dropped_with_its_declaration():
    code = """
from openqasm3.parser import parse
from orvane.passes.code_generation.feedswap import DeclarationResolvingStep, VexaDeclaration
from orvane.programs import OpenQasmProgram
(node,) = DeclarationResolvingStep()(OpenQasmProgram(parse("int y = 1;"))).ast.statements
print(type(node) is VexaDeclaration, node.var.name)
"""
    result = subprocess.run([sys.executable, "-O", "-c", code], capture_output=True, text=True, timeout=60)
    assert result.returncode == 0, result.stderr
    assert result.stdout.splitlines()[-1] == "True y"
