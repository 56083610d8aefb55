"""The declaration splitter: bare declarations followed by their initialization, in place."""
import pytest
from openqasm3 import ast
from openqasm3.parser import parse
from openqasm3.visitor import QASMTransformer

from orvane.passes.seedsplitter import ClassicalDeclarationSeedsplitter


def split(source):
    tree = parse(source)
    assert ClassicalDeclarationSeedsplitter().visit(tree) is tree
    return tree


class TestSplit:
    def test_declaration_without_initializer_is_replaced_by_a_new_bare_one(self):
        tree = parse("int x;")
        old = tree.statements[0]
        ClassicalDeclarationSeedsplitter().visit(tree)
        (new,) = tree.statements
        assert type(new) is ast.ClassicalDeclaration and new is not old
        assert new.type is old.type and new.identifier is old.identifier
        assert new.init_expression is None and new.span is None

    def test_expression_initializer_becomes_an_assignment_of_the_same_objects(self):
        tree = parse("int[8] x = 5;")
        old = tree.statements[0]
        ClassicalDeclarationSeedsplitter().visit(tree)
        declaration, assignment = tree.statements
        assert declaration.identifier is old.identifier and declaration.init_expression is None
        assert type(assignment) is ast.ClassicalAssignment and assignment.span is None
        assert assignment.lvalue is old.identifier
        assert assignment.op is ast.AssignmentOperator["="]
        assert assignment.rvalue is old.init_expression

    def test_measurement_initializer_becomes_a_measurement_statement(self):
        tree = parse("qubit q; bit c = measure q;")
        old = tree.statements[1]
        ClassicalDeclarationSeedsplitter().visit(tree)
        _, declaration, measurement = tree.statements
        assert declaration.identifier is old.identifier
        assert type(measurement) is ast.QuantumMeasurementStatement
        assert measurement.target is old.identifier and measurement.measure is old.init_expression

    def test_self_reference_follows_the_bare_declaration(self):
        tree = split("int x = x + 1;")
        declaration, assignment = tree.statements
        assert assignment.rvalue.lhs.name == "x"
        assert assignment.lvalue is declaration.identifier

    def test_consecutive_declarations_keep_their_order(self):
        tree = split("int a = 1; int b = 2;")
        kinds = [(type(s).__name__, s.identifier.name if hasattr(s, "identifier") else s.lvalue.name)
                 for s in tree.statements]
        assert kinds == [("ClassicalDeclaration", "a"), ("ClassicalAssignment", "a"),
                         ("ClassicalDeclaration", "b"), ("ClassicalAssignment", "b")]

    def test_other_declarations_are_the_same_objects(self):
        tree = parse("const int c = 1; input int i; output int o; qubit q;")
        before = list(tree.statements)
        ClassicalDeclarationSeedsplitter().visit(tree)
        assert all(a is b for a, b in zip(tree.statements, before, strict=True))


def block_of(statement):
    """The statement list a nested declaration ends up in."""
    for field in ("if_block", "block", "body", "statements"):
        if hasattr(statement, field):
            return getattr(statement, field)
    return statement.default.statements


class TestReach:
    @pytest.mark.parametrize(
        "source",
        [
            "bool b; if (b) { int x = 1; }",
            "bool b; while (b) { int x = 1; }",
            "for int i in [0:1] { int x = 1; }",
            "box { int x = 1; }",
            "{ int x = 1; }",
            "def f() { int x = 1; }",
            "int i; switch (i) { case 0 { } default { int x = 1; } }",
        ],
    )
    def test_nested_blocks_are_split_in_place(self, source):
        tree = split(source)
        statements = block_of(tree.statements[-1])
        assert [type(s).__name__ for s in statements] == ["ClassicalDeclaration", "ClassicalAssignment"]

    def test_else_block_is_split(self):
        tree = split("bool b; if (b) { } else { int x = 1; }")
        assert len(tree.statements[1].else_block) == 2

    def test_case_blocks_are_passed_over(self):
        tree = parse("int i; switch (i) { case 0 { int x = 1; } }")
        declaration = tree.statements[1].cases[0][1].statements[0]
        ClassicalDeclarationSeedsplitter().visit(tree)
        assert tree.statements[1].cases[0][1].statements == [declaration]
        assert declaration.init_expression is not None


class TestHook:
    def test_is_static_and_builds_a_bare_declaration(self):
        old = parse("int x = 1;").statements[0]
        new = ClassicalDeclarationSeedsplitter._get_new_declaration_node(old)
        assert (type(new), new.type, new.identifier, new.init_expression) == (
            ast.ClassicalDeclaration, old.type, old.identifier, None)

    def test_derived_hook_is_used(self):
        class Marking(ClassicalDeclarationSeedsplitter):
            @staticmethod
            def _get_new_declaration_node(node):
                return ast.ExpressionStatement(node.identifier)

        tree = parse("int x = 1;")
        Marking().visit(tree)
        assert [type(s).__name__ for s in tree.statements] == ["ExpressionStatement", "ClassicalAssignment"]

    def test_is_a_transformer_without_state(self):
        splitter = ClassicalDeclarationSeedsplitter()
        assert isinstance(splitter, QASMTransformer)
        assert vars(splitter) == {}
        first, second = parse("int a = 1;"), parse("int b = 2;")
        splitter.visit(first)
        splitter.visit(second)
        assert len(first.statements) == len(second.statements) == 2


class TestFailure:
    @pytest.mark.parametrize("init, text", [("5", "<class 'str'>"), (ast.IntType(), "<class 'openqasm3.ast.IntType'>")])
    def test_other_initializer_is_not_implemented(self, init, text):
        tree = parse("int a = 1; int x;")
        tree.statements[1].init_expression = init
        with pytest.raises(NotImplementedError) as info:
            ClassicalDeclarationSeedsplitter().visit(tree)
        assert str(info.value) == "Unsupported init type - " + text

    def test_lists_finished_before_the_failure_stay_rewritten(self):
        tree = parse("{ int a = 1; } int x;")
        tree.statements[1].init_expression = "5"
        with pytest.raises(NotImplementedError):
            ClassicalDeclarationSeedsplitter().visit(tree)
        assert len(tree.statements[0].statements) == 2
