"""The source and version validations: an empty text refused before parsing, the version
compared as written against the very list the step holds, and the texts of both errors."""
import re

import pytest
from openqasm3.parser import parse

from orvane.passes.parsing.validators import (
    EmptySourceException,
    NonEmptySourceValidation,
    UnsupportedOpenQASMVersionException,
    VersionValidation,
)
from orvane.passes.stagework import Validation, ValidationException
from orvane.programs import OpenQasmProgram, TextualProgram


def test_class_layout():
    for step in (NonEmptySourceValidation, VersionValidation):
        assert step.__bases__ == (Validation,)
        assert step.__module__ == "orvane.passes.parsing.validators"
    for error in (EmptySourceException, UnsupportedOpenQASMVersionException):
        assert error.__bases__ == (ValidationException,)
    assert NonEmptySourceValidation().name == "NonEmptySourceValidation"
    assert VersionValidation([]).name == "VersionValidation"


class TestNonEmptySource:
    def test_empty_text_is_refused(self):
        with pytest.raises(EmptySourceException) as caught:
            NonEmptySourceValidation()(TextualProgram(""))
        assert str(caught.value) == "Empty source code provided"
        assert str(EmptySourceException()) == "Empty source code provided"

    @pytest.mark.parametrize("source", [" ", "\n\n", "\t", "garbage that does not parse"])
    def test_any_other_text_passes_as_the_same_program(self, source):
        program = TextualProgram(source)
        assert NonEmptySourceValidation()(program) is program

    @pytest.mark.parametrize("program", [OpenQasmProgram(parse("qubit q;")), ""])
    def test_program_of_another_kind_fails_the_assertion(self, program):
        with pytest.raises(AssertionError):
            NonEmptySourceValidation()(program)


def versioned(version_line):
    return OpenQasmProgram(parse(version_line + "qubit q;"))


class TestVersion:
    @pytest.mark.parametrize(
        "line, supported",
        [("OPENQASM 3;\n", ["3"]), ("OPENQASM 3.0;\n", ["3", "3.0"]), ("", ["3.0", None])],
    )
    def test_listed_version_passes_as_the_same_program(self, line, supported):
        program = versioned(line)
        assert VersionValidation(supported)(program) is program

    @pytest.mark.parametrize(
        "line, supported, text",
        [
            ("OPENQASM 2.0;\n", ["3.0", "3.1"],
             "Program version, 2.0, is not supported. Supported versions - ['3.0', '3.1']."),
            ("OPENQASM 3;\n", ["3.0"],
             "Program version, 3, is not supported. Supported versions - ['3.0']."),
            ("", ["3.0"], "Program version, None, is not supported. Supported versions - ['3.0']."),
            ("OPENQASM 3.0;\n", [], "Program version, 3.0, is not supported. Supported versions - []."),
        ],
    )
    def test_version_compared_as_written_is_refused(self, line, supported, text):
        with pytest.raises(UnsupportedOpenQASMVersionException) as caught:
            VersionValidation(supported)(versioned(line))
        error = caught.value
        assert str(error) == text
        assert error.supported_versions is supported
        assert error.version == (None if not line else line.split()[1].rstrip(";"))

    def test_the_step_holds_the_very_list_it_was_given(self):
        supported = ["3.0"]
        step = VersionValidation(supported)
        assert step.supported_versions is supported
        supported.append("3")
        program = versioned("OPENQASM 3;\n")
        assert step(program) is program
        assert supported == ["3.0", "3"]

    def test_the_version_as_the_tree_holds_it_when_the_step_runs(self):
        program = versioned("OPENQASM 2.0;\n")
        program.ast.version = "3.0"
        assert VersionValidation(["3.0"])(program) is program

    def test_membership_by_equality(self):
        class AnyVersion:
            def __eq__(self, other):
                return True

        program = versioned("OPENQASM 7;\n")
        assert VersionValidation([AnyVersion()])(program) is program

    @pytest.mark.parametrize("supported", [("3.0",), None, type("Versions", (list,), {})(["3.0"])])
    def test_list_of_another_type_is_refused_at_construction(self, supported):
        text = (f"Argument 'supported_versions' has incorrect type (expected list, "
                f"got {type(supported).__name__})")
        with pytest.raises(TypeError, match=f"^{re.escape(text)}"):
            VersionValidation(supported)

    def test_program_of_another_kind_fails_the_assertion(self):
        with pytest.raises(AssertionError):
            VersionValidation(["3"])(TextualProgram("OPENQASM 3;"))


class TestUnsupportedVersionError:
    def test_fields_in_order_and_text_built_on_demand(self):
        supported = ["3"]
        error = UnsupportedOpenQASMVersionException("2", supported)
        assert (error.version, error.supported_versions) == ("2", supported)
        supported.append(None)
        assert str(error) == "Program version, 2, is not supported. Supported versions - ['3', None]."

    @pytest.mark.parametrize(
        "version, supported, arg, expected, given",
        [
            (3.0, [], "version", "str", "float"),
            (type("V", (str,), {})("3"), [], "version", "str", "V"),
            ("3", ("3",), "supported_versions", "list", "tuple"),
            (1, ("3",), "version", "str", "int"),
        ],
    )
    def test_arguments_of_exact_types_in_order(self, version, supported, arg, expected, given):
        text = f"Argument '{arg}' has incorrect type (expected {expected}, got {given})"
        with pytest.raises(TypeError, match=f"^{re.escape(text)}"):
            UnsupportedOpenQASMVersionException(version, supported)
