"""The parsing pass: its steps in order with their values, the normalized tree it hands on for real
programs with includes and physical qubits, skipping by pattern, and each error of its steps."""
import logging
import re
import traceback

import pytest
from openqasm3 import ast
from openqasm3.parser import QASM3ParsingError

from orvane.compiler import CompilationException, Compiler
from orvane.configurations.coresite import Coresite
from orvane.configurations.runcharter import Runcharter
from orvane.passes.parsing import ParsingPass
from orvane.passes.parsing.splicer import DeepInclusionError, IncludeFileDeclaresVersionException
from orvane.passes.parsing.treewright import GrammarParserException
from orvane.passes.parsing.validators import (
    EmptySourceException,
    RedeclarationException,
    UnresolvableIdentifierException,
    UnsupportedOpenQASMVersionException,
)
from orvane.passes.permitlist import INITIALLY_PERMITLIST
from orvane.passes.stagework import Stagework, Validation
from orvane.passes.traitscreen import DisallowedNodeTypeException
from orvane.programs import OpenQasmProgram, TextualProgram

from recording_rig import recording_rigsheet

STEP_ORDER = ["NonEmptySourceValidation", "Treewright", "Splicer", "VersionValidation", "Sitelinker",
              "AllowedNodeTypesValidator", "ReferencingValidation", "Tidyframe"]


@pytest.fixture
def files(tmp_path, monkeypatch):
    """Writes named files into a fresh working directory."""
    monkeypatch.chdir(tmp_path)

    def write(**texts):
        for name, text in texts.items():
            (tmp_path / f"{name}.qasm").write_text(text)

    return write


def run(source, **config):
    return ParsingPass(Runcharter(**config))(TextualProgram(source))


def shape(statement):
    """A statement as (class name, declared or assigned name)."""
    if isinstance(statement, (ast.IODeclaration, ast.ClassicalDeclaration)):
        return (type(statement).__name__, statement.identifier.name)
    if isinstance(statement, ast.QubitDeclaration):
        return ("QubitDeclaration", statement.qubit.name)
    if isinstance(statement, ast.ClassicalAssignment):
        return ("ClassicalAssignment", statement.lvalue.name)
    return (type(statement).__name__, None)


class TestComposition:
    def test_a_stagework_of_the_eight_steps_in_order(self):
        charter = Runcharter(max_inclusion_depth=7)
        pass_ = ParsingPass(charter)
        assert ParsingPass.__bases__ == (Stagework,)
        assert pass_.name == "ParsingPass"
        assert type(pass_.steps) is tuple
        assert [step.name for step in pass_.steps] == STEP_ORDER
        assert [type(step).__name__ for step in pass_.steps] == STEP_ORDER
        assert [isinstance(step, Validation) for step in pass_.steps] == [
            True, False, False, True, False, True, True, False]
        assert pass_._runcharter is charter
        assert pass_.steps[2].max_depth == 7

    def test_versions_are_accepted_as_written_in_a_fresh_list_per_pass(self):
        first, second = ParsingPass(Runcharter()), ParsingPass(Runcharter())
        versions = first.steps[3].supported_versions
        assert versions == ["3", "3.0", "3.1", None] and type(versions) is list
        assert versions is not second.steps[3].supported_versions

    def test_the_allow_list_check_holds_the_initial_allow_list_itself(self):
        validator = ParsingPass(Runcharter()).steps[5]
        include = ast.Include("a.qasm")
        assert not validator.criterion(include)
        INITIALLY_PERMITLIST.add(ast.Include)
        try:
            assert validator.criterion(include)
        finally:
            INITIALLY_PERMITLIST.discard(ast.Include)

    @pytest.mark.parametrize("depth", ["100", None])
    def test_a_depth_that_is_not_a_number_is_refused_when_the_pass_is_built(self, depth):
        with pytest.raises(TypeError, match=re.escape("Argument 'max_depth' has incorrect type")):
            ParsingPass(Runcharter(max_inclusion_depth=depth))

    def test_a_fractional_depth_is_cut_to_an_integer(self):
        assert ParsingPass(Runcharter(max_inclusion_depth=2.9)).steps[2].max_depth == 2


class TestNormalizedTree:
    def test_includes_physical_qubits_outputs_and_version(self, files, caplog):
        files(defs="qubit[2] q;\nint shots = 2;\nx $3;\n")
        caplog.set_level(logging.DEBUG)
        result = run('OPENQASM 3;\ninclude "defs.qasm";\nbit c = measure $2;\nx q[0];\nshots = 3;\n')
        assert type(result) is OpenQasmProgram
        tree = result.ast
        assert [shape(s) for s in tree.statements] == [
            ("QubitDeclaration", "q"),
            ("IODeclaration", "shots"), ("ClassicalAssignment", "shots"),
            ("QuantumGate", None),
            ("IODeclaration", "c"), ("QuantumMeasurementStatement", None),
            ("QuantumGate", None),
            ("ClassicalAssignment", "shots"),
        ]
        assert all(s.io_identifier == ast.IOKeyword.output
                   for s in tree.statements if isinstance(s, ast.IODeclaration))
        measured = tree.statements[5].measure.qubit
        included_gate_qubit = tree.statements[3].qubits[0]
        assert (type(measured), measured.index) == (Coresite, 2)
        assert (type(included_gate_qubit), included_gate_qubit.index) == (Coresite, 3)
        assert tree.version == "3.0"
        passes = [r.getMessage() for r in caplog.records if r.name == "orvane.passes.stagework"]
        assert passes == ["Pass 'ParsingPass': starting"]

    def test_an_output_declared_in_an_included_file_keeps_declarations(self, files):
        files(io="output int n;\n")
        tree = run('include "io.qasm";\nint k = n;\n').ast
        assert [shape(s) for s in tree.statements] == [("IODeclaration", "n"),
                                                       ("ClassicalDeclaration", "k")]
        assert tree.version is None

    def test_a_program_without_version_line_is_accepted(self):
        assert run("qubit q;\nx q;").ast.version is None

    def test_the_default_chain_of_a_hundred_includes_is_spliced_one_more_is_refused(self, files):
        files(**{f"f{i}": f'include "f{i + 1}.qasm";' for i in range(1, 101)}, f101="qubit q;")
        assert [shape(s) for s in run('include "f2.qasm";').ast.statements] == [("QubitDeclaration", "q")]
        with pytest.raises(DeepInclusionError) as caught:
            run('include "f1.qasm";')
        assert len(caught.value.inclusion_files) == 101


@pytest.mark.parametrize(
    "source, error",
    [
        ("", EmptySourceException),
        ("qubit", GrammarParserException),
        ("   \n", GrammarParserException),
        ("OPENQASM 2.0;\nqubit q;", UnsupportedOpenQASMVersionException),
        ("OPENQASM 3.2;\nqubit q;", UnsupportedOpenQASMVersionException),
        ("int a;\nint a;", RedeclarationException),
        ("int a;\na = b;", UnresolvableIdentifierException),
        ("int x = x;", UnresolvableIdentifierException),
        ("float x = sqrt(2.0);", DisallowedNodeTypeException),
        ("qubit q;\nctrl @ x q, q;", DisallowedNodeTypeException),
        ('include "missing.qasm";', FileNotFoundError),
        ('include "versioned.qasm";', IncludeFileDeclaresVersionException),
        ('include "broken.qasm";', QASM3ParsingError),
        ('include "declares_a.qasm";\nint a;', RedeclarationException),
    ],
)
def test_each_error_of_the_steps_ends_the_pass(files, source, error):
    files(versioned="OPENQASM 3;\nqubit v;", broken="qubit", declares_a="int a;")
    with pytest.raises(error):
        run(source)


@pytest.mark.parametrize(
    "source, shown",
    [
        ("OPENQASM 3.0;\nqubit[2] q;\nint x = 1\nx = 2;\n",
         "\norvane.passes.parsing.treewright.GrammarParserException: "
         "line 4, column 1: syntax error at 'x'\n    x = 2;\n    ^\n"),
        ('OPENQASM 3.0;\ninclude "defs.qasm";\n',
         "\nopenqasm3.parser.QASM3ParsingError\n"
         'in included file "defs.qasm": line 2, column 9: syntax error at \';\'\n'
         "    int y = ;\n            ^\n"),
    ],
)
def test_the_traceback_of_a_compilation_shows_where_the_syntax_error_is(files, source, shown):
    files(defs="qubit r;\nint y = ;\n")
    with pytest.raises(CompilationException) as caught:
        Compiler(recording_rigsheet()).compile(source)
    assert caught.value.args == ('Pass "ParsingPass" failed.',)
    traceback_text = "".join(traceback.format_exception(caught.value))
    assert shown in traceback_text
    assert traceback_text.endswith('\norvane.compiler.CompilationException: Pass "ParsingPass" failed.\n')


def test_a_name_declared_in_an_included_file_may_be_used_after_it(files):
    files(declares_a="int a;")
    tree = run('include "declares_a.qasm";\na = 1;').ast
    assert [shape(s) for s in tree.statements] == [("IODeclaration", "a"), ("ClassicalAssignment", "a")]


class TestSkipping:
    def test_all_skips_the_four_validations_only(self):
        with pytest.raises(GrammarParserException):
            run("", validations_to_skip="all")
        tree = run("OPENQASM 2.0;\nint a;\nint a;\nb = 1;\nfloat x = sqrt(2.0);\n",
                   validations_to_skip="all").ast
        assert tree.version == "3.0"
        assert shape(tree.statements[0]) == ("IODeclaration", "a")

    def test_a_pattern_matching_one_name_skips_only_that_check(self, caplog):
        caplog.set_level(logging.DEBUG, logger="orvane.passes.stagework")
        assert run("OPENQASM 2.0;\nqubit q;", validations_to_skip="Version").ast.version == "3.0"
        assert [r.getMessage() for r in caplog.records][-1] == (
            "Pass 'ParsingPass': skipping validation step 'VersionValidation'")
        with pytest.raises(EmptySourceException):
            run("", validations_to_skip="Version")
        with pytest.raises(RedeclarationException):
            run("OPENQASM 2.0;\nint a;\nint a;", validations_to_skip="Version")

    def test_without_the_allow_list_check_a_function_call_is_an_undeclared_name(self):
        with pytest.raises(UnresolvableIdentifierException):
            run("float x = sqrt(2.0);", validations_to_skip="AllowedNode")

    def test_without_the_referencing_check_undeclared_names_pass(self):
        tree = run("int a;\nb = a;", validations_to_skip="Referencing").ast
        assert shape(tree.statements[-1]) == ("ClassicalAssignment", "b")

    @pytest.mark.parametrize("config", [{"optimizations_to_skip": "all"},
                                        {"optimizations_to_enforce": "all"},
                                        {"optimizations_to_skip": 3, "optimization_level": 9}])
    def test_optimization_settings_change_nothing(self, config):
        assert [shape(s) for s in run("int a = 1;", **config).ast.statements] == [
            ("IODeclaration", "a"), ("ClassicalAssignment", "a")]
        with pytest.raises(RedeclarationException):
            run("int a;\nint a;", **config)
