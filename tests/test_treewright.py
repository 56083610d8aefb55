"""Source text to syntax tree: the parse step, its single grammar error with the cause kept and
the place of a syntax error as its text, and the base class of the parsing errors."""
import pytest
from antlr4.error.Errors import ParseCancellationException, RecognitionException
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


# --- where a syntax error is -----------------------------------------------------------


def grammar_error(source):
    with pytest.raises(GrammarParserException) as caught:
        Treewright()(TextualProgram(source))
    return caught.value


@pytest.mark.parametrize(
    "source, text",
    [
        # A missing ';' is found at the start of the next statement.
        ("OPENQASM 3.0;\nqubit[2] q;\nint x = 1\nx = 2;\n",
         "line 4, column 1: syntax error at 'x'\n    x = 2;\n    ^"),
        ("OPENQASM 3.0;\nint x = ;\n",
         "line 2, column 9: syntax error at ';'\n    int x = ;\n            ^"),
        ("OPENQASM 3.0;\nbit c;\nfroint i in [0:2] { }\n",
         "line 3, column 10: syntax error at 'in'\n    froint i in [0:2] { }\n             ^"),
        # The text ends on a blank line: no source line is shown.
        ("OPENQASM 3.0;\nbit c;\nif (c) {\n", "line 4, column 1: syntax error at end of input"),
        # The last line has no line end: the caret stands after it.
        ("OPENQASM 3.0;\nqubit q", "line 2, column 8: syntax error at end of input\n    qubit q\n           ^"),
        # The lexer's error: a character it cannot read.
        ("OPENQASM 3.0;\nint x = $;\n",
         "line 2, column 9: unrecognized text '$;'\n    int x = $;\n            ^"),
        # A tab counts one column and stays in the caret line, so the caret lines up.
        ("OPENQASM 3.0;\n\tint x = ;\n",
         "line 2, column 10: syntax error at ';'\n    \tint x = ;\n    \t        ^"),
        # Line ends of two characters: the '\r' is not shown.
        ("OPENQASM 3.0;\r\nint x = ;\r\n",
         "line 2, column 9: syntax error at ';'\n    int x = ;\n            ^"),
        # A character that does not print is escaped in the first line, a blank in the source line.
        ("qubit q;\f", "line 1, column 9: unrecognized text '\\x0c'\n    qubit q; \n            ^"),
        # Columns count characters, not bytes.
        ("qubit é; int ü = ;", "line 1, column 18: syntax error at ';'\n    qubit é; int ü = ;\n"
                               "                     ^"),
    ],
)
def test_a_syntax_error_says_where_the_parser_stopped_and_what_it_met(source, text):
    error = grammar_error(source)
    assert str(error) == text
    assert error.args == ()
    assert type(error.__cause__) is QASM3ParsingError and error.__suppress_context__


def test_a_long_line_is_cut_around_the_caret_which_still_points_at_the_token():
    line = "int a = 1; " * 300 + "int y = ;" + " int z = 2;" * 300
    heading, shown, caret = str(grammar_error("OPENQASM 3.0;\n" + line)).split("\n")
    assert heading == f"line 2, column {line.index(' ;') + 2}: syntax error at ';'"
    assert len(shown) < 200 and shown.startswith("    ...") and shown.endswith("...")
    assert caret.strip() == "^" and shown[len(caret) - 1] == ";"
    assert shown[len(caret) - 9:len(caret)] == "int y = ;"


def test_a_long_token_is_cut():
    error = grammar_error("OPENQASM 3.0;\nint x = 1 " + "a" * 1000 + ";")
    heading = str(error).split("\n")[0]
    assert heading == "line 2, column 11: syntax error at '" + "a" * 40 + "...'"


@pytest.mark.parametrize(
    "source, cause",
    [
        ("", AttributeError),  # an empty program fails inside the parser
        ("// only a comment\n", AttributeError),
        ("int x = " + "1" * 5000 + ";", ValueError),  # more digits than the host converts
        # The tree builder's own refusal places itself in its text.
        ("qubit q;\nbreak;", QASM3ParsingError),
    ],
)
def test_a_failure_that_is_not_a_syntax_error_keeps_an_empty_text(source, cause):
    error = grammar_error(source)
    assert type(error.__cause__) is cause
    assert (str(error), error.args) == ("", ())


def test_a_program_of_another_kind_keeps_an_empty_text():
    with pytest.raises(GrammarParserException) as caught:
        Treewright()("qubit q;")
    assert str(caught.value) == ""


def test_the_text_is_read_from_the_cause_it_has_when_turned_into_text():
    parser_error = grammar_error("OPENQASM 3.0;\nint x = ;\n").__cause__
    cancellation = parser_error.__cause__
    # The runtime's recognition error as the direct cause reads the same.
    bare = QASM3ParsingError()
    bare.__cause__ = cancellation.args[0]
    for cause in (parser_error, bare):
        error = GrammarParserException()
        error.__cause__ = cause
        assert str(error).startswith("line 2, column 9: syntax error at ';'\n")
    error.__cause__ = None
    assert str(error) == ""
    assert str(GrammarParserException("given text")) == "given text"


class Token:
    """A token whose fields may be replaced by values the runtime never keeps there."""

    def __init__(self, **fields):
        self.line, self.column, self.type, self.text = 1, 0, 5, "q"
        self.__dict__.update(fields)

    def getInputStream(self):
        class Stream:
            strdata = "q"
        return Stream()


@pytest.mark.parametrize(
    "token",
    [None, Token(line="1"), Token(column=-1), Token(text=None), Token(line=10**30), object()],
)
def test_a_cause_that_cannot_be_read_gives_an_empty_text_not_a_new_error(token):
    recognition = RecognitionException()
    recognition.offendingToken = token
    cause = QASM3ParsingError()
    cause.__cause__ = ParseCancellationException(recognition)
    error = GrammarParserException()
    error.__cause__ = cause
    assert str(error) == ""
