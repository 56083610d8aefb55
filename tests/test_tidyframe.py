"""The normalization step: outputs for programs without I/O declarations, and the version."""
import logging

import pytest
from openqasm3 import ast
from openqasm3.parser import parse

import orvane.passes.parsing.tidyframe as tidyframe
from orvane.passes.parsing.tidyframe import IOVariablesTransformer, Tidyframe
from orvane.passes.parsing.validators import ReferencingValidation, UnresolvableIdentifierException
from orvane.passes.seedsplitter import ClassicalDeclarationSeedsplitter
from orvane.passes.stagework import Optimization, Step, Validation
from orvane.programs import OpenQasmProgram, TextualProgram

LOGGER = "orvane.passes.parsing.tidyframe"
NONE_RECORD = "No pre existing I/O variables, modified all variables."


@pytest.fixture
def records(log_records):
    return log_records(LOGGER)


def run(source):
    program = OpenQasmProgram(parse(source))
    return Tidyframe()(program).ast


def shape(statements):
    """Each statement as its class, the I/O keyword of a declaration, and its name."""
    described = []
    for s in statements:
        if isinstance(s, ast.IODeclaration):
            described.append(("IODeclaration", s.io_identifier.name, s.identifier.name))
        elif isinstance(s, ast.ClassicalDeclaration):
            described.append(("ClassicalDeclaration", s.identifier.name))
        elif isinstance(s, ast.ClassicalAssignment):
            described.append(("ClassicalAssignment", s.lvalue.name))
        else:
            described.append((type(s).__name__,))
    return described


class TestIoVariables:
    def test_without_io_declarations_every_classical_variable_becomes_an_output(self, records):
        tree = parse("int x = 1; bit b;")
        old = tree.statements[0]
        Tidyframe()(OpenQasmProgram(tree))
        assert shape(tree.statements) == [
            ("IODeclaration", "output", "x"), ("ClassicalAssignment", "x"), ("IODeclaration", "output", "b")]
        assert tree.statements[0].type is old.type and tree.statements[0].identifier is old.identifier
        assert tree.statements[1].rvalue is old.init_expression
        assert records() == [(logging.DEBUG, NONE_RECORD)]

    @pytest.mark.parametrize(
        "source, count",
        [("output int a; int x = 1;", 1), ("input int a; output bit o; int x = 1;", 2)],
    )
    def test_existing_output_declarations_leave_the_tree_unchanged(self, records, source, count):
        tree = run(source)
        assert tree == parse(source)
        assert records() == [(logging.DEBUG, f"Encountered existing ({count}) I/O variables.")]

    def test_inputs_alone_leave_every_classical_variable_to_become_an_output(self, records):
        tree = run("input int a; int x = a + 1; bit b;")
        assert shape(tree.statements) == [
            ("IODeclaration", "input", "a"), ("IODeclaration", "output", "x"), ("ClassicalAssignment", "x"),
            ("IODeclaration", "output", "b")]
        assert records() == [(logging.DEBUG, NONE_RECORD)]

    def test_nothing_to_change_still_writes_the_record(self, records):
        tree = run("qubit q; const int c = 1;")
        assert shape(tree.statements) == [("QubitDeclaration",), ("ConstantDeclaration",)]
        assert records() == [(logging.DEBUG, NONE_RECORD)]

    def test_nested_declarations_become_outputs_in_their_blocks(self):
        tree = run("bool b = true; if (b) { int x = 1; }")
        assert shape(tree.statements[2].if_block) == [
            ("IODeclaration", "output", "x"), ("ClassicalAssignment", "x")]

    def test_case_blocks_are_neither_rewritten_nor_counted(self, records):
        tree = run("int i; switch (i) { case 0 { input int a; int y = 1; } }")
        assert shape(tree.statements[:1]) == [("IODeclaration", "output", "i")]
        assert shape(tree.statements[1].cases[0][1].statements) == [
            ("IODeclaration", "input", "a"), ("ClassicalDeclaration", "y")]
        assert records() == [(logging.DEBUG, NONE_RECORD)]

    def test_self_reference_passes_referencing_once_normalized(self):
        program = OpenQasmProgram(parse("int x = x;"))
        with pytest.raises(UnresolvableIdentifierException):
            ReferencingValidation()(program)
        ReferencingValidation()(Tidyframe()(program))

    def test_unsupported_initializer_fails_partway(self):
        tree = parse("{ int a = 1; } int x;")
        tree.statements[1].init_expression = "5"
        with pytest.raises(NotImplementedError, match="^Unsupported init type - <class 'str'>$"):
            Tidyframe()(OpenQasmProgram(tree))
        assert shape(tree.statements[0].statements) == [
            ("IODeclaration", "output", "a"), ("ClassicalAssignment", "a")]


class TestVersion:
    @pytest.mark.parametrize(
        "version, after",
        [
            (None, None), ("3", "3.0"), ("3.0", "3.0"), ("2", "3.0"), ("2.0", "3.0"),
            ("2.9.9", "3.0"), ("03", "3.0"), ("3.0.1", "3.0.1"), ("3.1", "3.1"), ("4", "4"),
        ],
    )
    def test_versions_below_the_target_are_raised(self, version, after):
        tree = parse("qubit q;")
        tree.version = version
        Tidyframe()(OpenQasmProgram(tree))
        assert tree.version == after

    def test_parsed_version_line(self):
        assert run("OPENQASM 2;\nqubit q;").version == "3.0"

    def test_non_integer_part_fails_after_the_io_rewrite(self):
        tree = parse("int x = 1;")
        tree.version = "3.x"
        with pytest.raises(ValueError):
            Tidyframe()(OpenQasmProgram(tree))
        assert shape(tree.statements) == [("IODeclaration", "output", "x"), ("ClassicalAssignment", "x")]

    def test_target_is_read_through_the_instance(self):
        assert (Tidyframe.TARGET_VERSION, Tidyframe.target_version_str) == ((3, 0), "3.0")
        step = Tidyframe()
        step.TARGET_VERSION, step.target_version_str = (4, 0), "4.0"
        tree = parse("qubit q;")
        tree.version = "3.1"
        step(OpenQasmProgram(tree))
        assert tree.version == "4.0"


class TestStep:
    def test_is_a_plain_step_named_after_its_class(self):
        step = Tidyframe()
        assert isinstance(step, Step) and not isinstance(step, (Validation, Optimization))
        assert step.name == "Tidyframe"

    def test_returns_a_new_program_around_the_same_tree(self):
        program = OpenQasmProgram(parse("int x;"))
        result = Tidyframe()(program)
        assert type(result) is OpenQasmProgram and result is not program
        assert result.ast is program.ast

    def test_refuses_a_textual_program_without_message(self):
        with pytest.raises(AssertionError) as info:
            Tidyframe()(TextualProgram("int x;"))
        assert info.value.args == ()

    def test_logger_and_transformer(self):
        assert tidyframe.logger is logging.getLogger(LOGGER)
        assert IOVariablesTransformer.__bases__ == (ClassicalDeclarationSeedsplitter,)
        declaration = parse("int[4] x = 1;").statements[0]
        output = IOVariablesTransformer._get_new_declaration_node(declaration)
        assert (output.io_identifier, output.type, output.identifier) == (
            ast.IOKeyword.output, declaration.type, declaration.identifier)
