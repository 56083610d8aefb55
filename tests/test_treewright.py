"""Source text to syntax tree: the parse step, its single grammar error with the cause kept,
and the base class of the parsing errors."""
import pytest
from openqasm3 import ast
from openqasm3.parser import QASM3ParsingError

from orvane.passes.parsing.exceptions import ParsingException
from orvane.passes.parsing.treewright import GrammarParserException, Treewright
from orvane.passes.stagework import Optimization, Step, Validation
from orvane.programs import OpenQasmProgram, TextualProgram

from childrun import run_child


def test_class_layout():
    assert ParsingException.__bases__ == (Exception,)
    assert ParsingException.__module__ == "orvane.passes.parsing.exceptions"
    assert GrammarParserException.__bases__ == (ParsingException,)
    assert GrammarParserException.__module__ == "orvane.passes.parsing.treewright"
    assert issubclass(Treewright, Step)
    assert not issubclass(Treewright, (Validation, Optimization))
    assert Treewright().name == "Treewright"
    assert Treewright(name="Front").name == "Front"


def test_parsing_exception_needs_no_arguments_and_subclasses_keep_their_own_state():
    class OwnFields(ParsingException):
        def __init__(self, value):
            self.value = value

        def __str__(self):
            return f"own {self.value}"

    error = OwnFields(7)
    assert (str(error), error.value) == ("own 7", 7)
    assert str(ParsingException()) == ""
    with pytest.raises(ParsingException):
        raise GrammarParserException()


def test_source_becomes_a_tree_with_version_statements_and_includes_as_written():
    source = 'OPENQASM 3;\ninclude "missing.qasm";\nqubit[2] q;\nx $1;\n'
    program = TextualProgram(source)
    result = Treewright()(program)
    assert type(result) is OpenQasmProgram
    tree = result.ast
    assert type(tree) is ast.Program
    assert tree.version == "3"
    assert [type(s) for s in tree.statements] == [ast.Include, ast.QubitDeclaration, ast.QuantumGate]
    assert tree.statements[0].filename == "missing.qasm"
    assert type(tree.statements[2].qubits[0]) is ast.Identifier
    assert program.source_code == source


def test_each_call_parses_afresh():
    step = Treewright()
    program = TextualProgram("qubit q;")
    first, second = step(program), step(program)
    assert first.ast == second.ast and first.ast is not second.ast


@pytest.mark.parametrize(
    "source, cause",
    [
        ("qubit q", QASM3ParsingError),
        ("OPENQASM 3;\nqubit q;\nx q q;", QASM3ParsingError),
        ("", AttributeError),  # an empty program: the parser fails on it internally
        ("   \n\t", AttributeError),
        ("// only a comment\n/* and another */", AttributeError),
    ],
)
def test_text_that_does_not_parse_raises_grammar_error_caused_by_the_parser_error(source, cause):
    with pytest.raises(GrammarParserException) as caught:
        Treewright()(TextualProgram(source))
    error = caught.value
    assert type(error.__cause__) is cause
    assert error.__suppress_context__
    assert error.args == ()


@pytest.mark.parametrize("program", [OpenQasmProgram(ast.Program(statements=[])), "qubit q;", None])
def test_program_of_another_kind_is_reported_as_grammar_error_caused_by_the_assertion(program):
    with pytest.raises(GrammarParserException) as caught:
        Treewright()(program)
    assert type(caught.value.__cause__) is AssertionError
    assert caught.value.__cause__.args == ()


def test_with_assertions_off_a_program_of_another_kind_is_still_a_grammar_error():
    code = (
        "from orvane.passes.parsing.treewright import Treewright, GrammarParserException\n"
        "try:\n"
        "    Treewright()('qubit q;')\n"
        "except GrammarParserException as e:\n"
        "    print(type(e.__cause__).__name__)\n"
    )
    status, last_line, errors = run_child(code, "-O")
    assert status == 0, errors
    assert last_line == "AttributeError"


def test_interrupts_pass_through_unwrapped():
    class Interrupting(TextualProgram):
        @property
        def source_code(self):
            raise KeyboardInterrupt

    with pytest.raises(KeyboardInterrupt):
        Treewright()(Interrupting("qubit q;"))


def test_error_raised_while_reading_the_source_is_wrapped_too():
    class Failing(TextualProgram):
        @property
        def source_code(self):
            raise LookupError("no text")

    with pytest.raises(GrammarParserException) as caught:
        Treewright()(Failing("qubit q;"))
    assert type(caught.value.__cause__) is LookupError
