"""Declare-before-use: the referencing validation, its walker, its errors and the predefined constants."""
import math
import textwrap

import pytest
from openqasm3 import ast
from openqasm3.parser import parse
from openqasm3.visitor import QASMVisitor

from orvane.passes.constants import CONSTANTS
from orvane.passes.parsing.sitelinker import Sitelinker
from orvane.passes.parsing.validators import (
    RedeclarationException,
    ReferencingException,
    ReferencingValidation,
    ReferencingValidator,
    UnresolvableIdentifierException,
)
from orvane.passes.stagework import Validation, ValidationException
from orvane.programs import OpenQasmProgram, TextualProgram

from childrun import run_child


def validate(source):
    program = OpenQasmProgram(parse(source))
    return ReferencingValidation()(program)


def refusal(source):
    with pytest.raises(ReferencingException) as info:
        validate(source)
    return info.value


class TestConstants:
    def test_names_and_values(self):
        assert list(CONSTANTS) == ["pi", "\u03c0", "tau", "\u03c4", "euler", "\u2107"]
        values = [CONSTANTS[name].value for name in CONSTANTS]
        assert values == [math.pi, math.pi, math.tau, math.tau, math.e, math.e]

    def test_values_are_leaf_literals(self):
        # Uses receive these objects; a value with children could be rewritten
        # in place by one compilation and seen by the next.
        assert all(type(value) is ast.FloatLiteral for value in CONSTANTS.values())

    def test_parsed_symbols_match_the_names(self):
        statement = parse("float f = \u03c0 + \u03c4 + \u2107;").statements[0]
        names = []
        expression = statement.init_expression
        while isinstance(expression, ast.BinaryExpression):
            names.append(expression.rhs.name)
            expression = expression.lhs
        names.append(expression.name)
        assert all(name in CONSTANTS for name in names)


REFUSED = [
    # source, error class, name
    ("int x = x;", UnresolvableIdentifierException, "x"),
    ("int x; int x = y;", RedeclarationException, "x"),
    ("int[n] x;", UnresolvableIdentifierException, "n"),
    ("qubit[n] q;", UnresolvableIdentifierException, "n"),
    ("const int c = 1; const int c = 2;", RedeclarationException, "c"),
    ("input int a; output int a;", RedeclarationException, "a"),
    ("qubit q; bit q;", RedeclarationException, "q"),
    ("gate g q { } gate g q { }", RedeclarationException, "g"),
    ("extern f(int) -> int; def f() { }", RedeclarationException, "f"),
    ("for int i in [0:1] { } for int i in [0:1] { }", RedeclarationException, "i"),
    ("for int i in [0:1] { } int i;", RedeclarationException, "i"),
    ("int i; for int i in [0:1] { }", RedeclarationException, "i"),
    ("for int i in [0:i] { }", UnresolvableIdentifierException, "i"),
    ("for int i in [0:1] { j = i; }", UnresolvableIdentifierException, "j"),
    ("bool b; if (b) { int x; } else { int x; }", RedeclarationException, "x"),
    ("float pi = 1.0;", RedeclarationException, "pi"),
    ("const float \u03c4 = 1.0;", RedeclarationException, "\u03c4"),
    ("x = 1; int x;", UnresolvableIdentifierException, "x"),
    ("bit c; c = measure q;", UnresolvableIdentifierException, "q"),
    ("g q;", UnresolvableIdentifierException, "q"),
    ("qubit q; g(a) q;", UnresolvableIdentifierException, "a"),
    ("qubit q; g[d] q;", UnresolvableIdentifierException, "d"),
    ("qubit q; g q, r;", UnresolvableIdentifierException, "r"),
    ("f(); def f() { }", UnresolvableIdentifierException, "f"),
    ("qubit[2] b; let a = b;", UnresolvableIdentifierException, "a"),
    ("h $0;", UnresolvableIdentifierException, "$0"),
    ("switch (u) { case 0 { } }", UnresolvableIdentifierException, "u"),
    ("int i; switch (i) { case 0, u { } }", UnresolvableIdentifierException, "u"),
    ("int i; switch (i) { case 0 { u = 1; } }", UnresolvableIdentifierException, "u"),
    ("int i; switch (i) { case 0 { } default { u = 1; } }", UnresolvableIdentifierException, "u"),
    ("int i; switch (i) { case 0 { int y; } case 1 { int y; } }", RedeclarationException, "y"),
]


class TestRefusals:
    @pytest.mark.parametrize("source, error, name", REFUSED)
    def test_first_fault_in_walk_order(self, source, error, name):
        caught = refusal(source)
        assert type(caught) is error
        assert caught.name == name

    def test_redeclaration_names_the_declaring_statement(self):
        tree = parse("for int i in [0:1] { } for int i in [0:1] { }")
        with pytest.raises(RedeclarationException) as info:
            ReferencingValidation()(OpenQasmProgram(tree))
        assert info.value.node is tree.statements[1]

    def test_unresolvable_names_the_identifier_used(self):
        tree = parse("int x = x;")
        with pytest.raises(UnresolvableIdentifierException) as info:
            ReferencingValidation()(OpenQasmProgram(tree))
        assert info.value.node is tree.statements[0].init_expression

    @pytest.mark.parametrize(
        "error, text",
        [
            (RedeclarationException, 'The name "x" already exists and cannot be redeclared.'),
            (UnresolvableIdentifierException, 'The identifier "x" is used without declaration.'),
        ],
    )
    def test_texts_insert_the_name_verbatim(self, error, text):
        assert str(error(None, "x")) == text
        assert str(error(None, 'a"{}')) == text.replace('"x"', '"a"{}"')


ACCEPTED = [
    "float r = pi * \u03c0 + tau + \u03c4 + euler + \u2107;",
    "for int _ in [0:1] { } for int _ in [0:1] { }",
    "bool b; if (b) { int x; } x = 1;",
    "int i; switch (i) { case 0 { int y; } } y = 1;",
    "qubit q; undefined_gate(1.0) q;",
    "qubit q; g q; gate g a { }",
    "gate g a { h b; rz(theta) a; }",
    "def f() { x = y; int z; } int z;",
    "qubit q; inv @ ctrl(k) @ x q;",
    "qubit[2] q; bit[2] c; c[0] = measure q[1];",
    "int n = 2; int[n] x; qubit[n] q;",
    "def f(int a) -> int { return a; } int r = f(1);",
]


class TestAcceptance:
    @pytest.mark.parametrize("source", ACCEPTED)
    def test_passes(self, source):
        program = OpenQasmProgram(parse(source))
        assert ReferencingValidation()(program) is program

    def test_hardware_qubit_passes_once_linked(self):
        program = Sitelinker()(OpenQasmProgram(parse("h $0;")))
        ReferencingValidation()(program)

    def test_declaring_identifier_without_source_place_is_passed_over(self):
        # Built by hand, the initializer equals the declaring identifier and
        # both lack a source place: it counts as the declaring identifier.
        declaration = ast.ClassicalDeclaration(ast.IntType(), ast.Identifier("x"), ast.Identifier("x"))
        validate_tree = OpenQasmProgram(ast.Program(statements=[declaration]))
        ReferencingValidation()(validate_tree)

    def test_constants_are_left_unchanged_and_each_run_starts_afresh(self):
        before = dict(CONSTANTS)
        validate("int x;")
        validate("int x;")
        assert CONSTANTS == before and "x" not in CONSTANTS


class TestStep:
    def test_is_a_validation_named_after_its_class(self):
        step = ReferencingValidation()
        assert isinstance(step, Validation)
        assert step.name == "ReferencingValidation"
        assert ReferencingValidation("other").name == "other"

    def test_refuses_a_textual_program_without_message(self):
        with pytest.raises(AssertionError) as info:
            ReferencingValidation()(TextualProgram("int x;"))
        assert info.value.args == ()

    def test_deep_loop_nesting_raises_recursion_error_at_any_limit(self):
        code = textwrap.dedent(
            """
            import sys
            from openqasm3 import ast
            from orvane.passes.parsing.validators import ReferencingValidation
            from orvane.programs import OpenQasmProgram

            def loop():
                return ast.ForInLoop(ast.IntType(), ast.Identifier("_"), ast.RangeDefinition(None, None, None), [])

            outer = innermost = loop()
            for _ in range(300000):
                innermost.block.append(loop())
                innermost = innermost.block[0]
            sys.setrecursionlimit(10**7)
            try:
                ReferencingValidation()(OpenQasmProgram(ast.Program([outer])))
            except RecursionError:
                print("RecursionError")
            """
        )
        status, last, err = run_child(code)
        assert (status, last) == (0, "RecursionError"), err


class TestValidator:
    def test_walker_base_and_fields(self):
        names = {"a"}
        validator = ReferencingValidator(names)
        assert isinstance(validator, QASMVisitor)
        assert validator._existing_names is names

    def test_on_its_own_it_fills_the_given_set(self):
        names = {"a"}
        block = parse("int b = a; qubit q; gate g r { } for int i in [0:1] { int c; }")
        ReferencingValidator(names).visit(block)
        assert names == {"a", "b", "q", "g", "i", "c"}

    @pytest.mark.parametrize("value", [frozenset(), [], None, type("NameSet", (set,), {})()])
    def test_refuses_anything_but_a_set(self, value):
        with pytest.raises(TypeError) as info:
            ReferencingValidator(value)
        assert str(info.value).startswith("Argument 'existing_names' has incorrect type (expected set, got ")

    def test_declaration_rule_can_skip_the_children(self):
        names = set()
        validator = ReferencingValidator(names)
        declaration = parse("int[n] x = y;").statements[0]
        validator._visit_declaration(declaration, declaration.identifier, False)
        assert names == {"x"}
        with pytest.raises(RedeclarationException):
            validator._visit_declaration(declaration, declaration.identifier)

    def test_python_subclass_handlers_take_part(self):
        class Recording(ReferencingValidator):
            def __init__(self, names):
                super().__init__(names)
                self.seen = []

            def visit_Identifier(self, node):
                self.seen.append(node.name)
                super().visit_Identifier(node)

        validator = Recording(set(CONSTANTS))
        validator.visit(parse("int x = 1; x = pi;"))
        assert validator.seen == ["x", "pi"]


class TestErrors:
    def test_hierarchy_and_fields(self):
        assert issubclass(ReferencingException, ValidationException)
        for error in (RedeclarationException, UnresolvableIdentifierException):
            assert error.__bases__ == (ReferencingException,)
        node = ast.Identifier("x")
        caught = UnresolvableIdentifierException(node, "x")
        assert (caught.node, caught.name) == (node, "x")
        keyword = RedeclarationException(node=node, name="x")
        assert keyword.node is node and keyword.name == "x"

    @pytest.mark.parametrize("value", [1, None, type("Name", (str,), {})("x")])
    def test_name_must_be_exactly_text(self, value):
        with pytest.raises(TypeError) as info:
            RedeclarationException(None, value)
        assert "Argument 'name' has incorrect type (expected str, got " in str(info.value)


def test_handler_that_empties_a_declaration_list_meets_what_python_would():
    """A declaration's list is read live while its items are visited: a handler
    that empties it ends the loop, as Python's loop over the list would."""
    code = textwrap.dedent(
        """
        from openqasm3 import ast
        from orvane.passes.parsing.validators import ReferencingValidator

        class Emptying(ReferencingValidator):
            def visit_Annotation(self, node):
                seen.append(node.keyword)
                declaration.annotations.clear()

        seen = []
        declaration = ast.ClassicalDeclaration(ast.IntType(), ast.Identifier("x"), None)
        declaration.annotations = [ast.Annotation(f"a{i}") for i in range(1000)]
        Emptying(set()).visit(declaration)
        print(seen)
        """
    )
    status, last, err = run_child(code)
    assert (status, last) == (0, "['a0']"), err
