"""Include splicing: top-level includes replaced by the statements of the files they name, the
depth rule and its chain, the order of the checks, and the bounds on what one call may splice."""
import os
import re

import pytest
from openqasm3 import ast
from openqasm3.parser import QASM3ParsingError, parse

from orvane.passes.parsing.exceptions import ParsingException
from orvane.passes.parsing.splicer import (
    DeepInclusionError,
    IncludeFileDeclaresVersionException,
    Splicer,
    parse_oq3_source_filename,
)
from orvane.passes.parsing.treewright import GrammarParserException
from orvane.passes.stagework import Optimization, Step, Validation
from orvane.programs import OpenQasmProgram, TextualProgram

from childrun import run_child


@pytest.fixture
def files(tmp_path, monkeypatch):
    """Writes named files into a fresh working directory."""
    monkeypatch.chdir(tmp_path)

    def write(**texts):
        for name, text in texts.items():
            (tmp_path / name.replace("__", ".")).write_text(text)

    return write


def program(source):
    return OpenQasmProgram(parse(source))


def names(tree):
    """The declared qubit names, or the class name of any other statement."""
    return [s.qubit.name if isinstance(s, ast.QubitDeclaration) else type(s).__name__
            for s in tree.statements]


def splice_leaves_tree_as_given(splicer, given, error):
    statements = given.ast.statements
    copy = list(statements)
    with pytest.raises(error) as caught:
        splicer(given)
    assert given.ast.statements is statements and statements == copy
    return caught.value


def test_class_layout():
    assert issubclass(Splicer, Step) and not issubclass(Splicer, (Validation, Optimization))
    for error in (DeepInclusionError, IncludeFileDeclaresVersionException):
        assert error.__bases__ == (ParsingException,)
        assert error.__module__ == "orvane.passes.parsing.splicer"
    assert Splicer(3).name == "Splicer"
    assert Splicer(3).max_depth == 3


@pytest.mark.parametrize("given, depth", [(2.9, 2), (-2.9, -2), (True, 1), (False, 0), (10**30, 10**30)])
def test_depth_is_taken_as_an_integer(given, depth):
    splicer = Splicer(given)
    assert splicer.max_depth == depth and type(splicer.max_depth) is int


@pytest.mark.parametrize("given", ["3", None, [3]])
def test_depth_that_is_not_a_number_is_refused(given):
    expected = f"Argument 'max_depth' has incorrect type (expected int, got {type(given).__name__})"
    with pytest.raises(TypeError, match=f"^{re.escape(expected)}"):
        Splicer(given)


class TestSplicing:
    def test_program_without_includes_keeps_its_statements_and_root(self):
        given = program("qubit a;\nqubit b;")
        statements = given.ast.statements
        result = Splicer(100)(given)
        assert result is not given and type(result) is OpenQasmProgram
        assert result.ast is given.ast
        assert result.ast.statements == statements and result.ast.statements is not statements
        assert names(result.ast) == ["a", "b"]

    def test_include_is_replaced_by_the_file_statements_in_place(self, files):
        files(two__qasm="qubit b;\nqubit c;\n")
        result = Splicer(100)(program('OPENQASM 3.0;\nqubit a;\ninclude "two.qasm";\nqubit d;'))
        assert names(result.ast) == ["a", "b", "c", "d"]
        assert result.ast.version == "3.0"

    def test_nested_includes_resolve_against_the_working_directory(self, files, tmp_path):
        (tmp_path / "sub").mkdir()
        (tmp_path / "sub" / "inner.qasm").write_text('include "leaf.qasm";\nqubit i;')
        (tmp_path / "sub" / "leaf.qasm").write_text("qubit beside_the_includer;")
        files(leaf__qasm="qubit l;")
        result = Splicer(2)(program('include "sub/inner.qasm";'))
        assert names(result.ast) == ["l", "i"]

    def test_a_file_named_twice_is_spliced_twice_as_distinct_nodes(self, files):
        files(one__qasm="qubit a;")
        result = Splicer(1)(program('include "one.qasm";\ninclude "one.qasm";'))
        first, second = result.ast.statements
        assert first == second and first is not second

    def test_include_inside_a_block_stays(self):
        # The parser refuses such a tree; a step before splicing could build one.
        given = program("bit c;\nif (c) { }")
        given.ast.statements[1].if_block.append(ast.Include("absent.qasm"))
        result = Splicer(5)(given)
        assert result.ast.statements[1].if_block == [ast.Include("absent.qasm")]

    @pytest.mark.parametrize("text", ["", "\n\n  \t", "// nothing here\n", "/* a\n block */ \n"])
    def test_a_file_without_statements_splices_nothing(self, files, text):
        files(empty__qasm=text)
        result = Splicer(1)(program('qubit a;\ninclude "empty.qasm";\nqubit b;'))
        assert names(result.ast) == ["a", "b"]

    def test_the_main_version_line_is_left_alone(self, files):
        files(two__qasm="qubit b;")
        result = Splicer(1)(program('OPENQASM 2.0;\ninclude "two.qasm";'))
        assert result.ast.version == "2.0"


def chain_files(files, count):
    """f1 includes f2, ..., f<count> holds a qubit declaration."""
    texts = {f"f{i}__qasm": f'include "f{i + 1}.qasm";' for i in range(1, count)}
    files(**texts, **{f"f{count}__qasm": "qubit last;"})


class TestDepth:
    @pytest.mark.parametrize("depth", [2, 100])
    def test_chain_within_the_limit_is_spliced(self, files, depth):
        chain_files(files, 2)
        assert names(Splicer(depth)(program('include "f1.qasm";')).ast) == ["last"]

    def test_one_level_too_deep_reads_the_file_then_raises_with_the_chain(self, files):
        chain_files(files, 2)
        error = splice_leaves_tree_as_given(Splicer(1), program('include "f1.qasm";'),
                                            DeepInclusionError)
        assert error.inclusion_files == ["f1.qasm", "f2.qasm"]
        assert str(error) == "Max inclusion depth reached, included files:\n - f1.qasm\nf2.qasm"

    def test_the_too_deep_file_must_still_parse(self, files):
        files(f1__qasm='include "f2.qasm";', f2__qasm="qubit")
        with pytest.raises(QASM3ParsingError):
            Splicer(1)(program('include "f1.qasm";'))

    def test_depth_zero_refuses_the_first_include_and_passes_programs_without(self, files):
        files(one__qasm="qubit a;")
        error = splice_leaves_tree_as_given(Splicer(0), program('include "one.qasm";'),
                                            DeepInclusionError)
        assert error.inclusion_files == ["one.qasm"]
        assert names(Splicer(0)(program("qubit a;")).ast) == ["a"]

    def test_negative_depth_refuses_every_program(self):
        error = splice_leaves_tree_as_given(Splicer(-1), program("qubit a;"), DeepInclusionError)
        assert error.inclusion_files == []
        assert str(error) == "Max inclusion depth reached, included files:\n - "

    @pytest.mark.parametrize("depth", [0, 1, 4])
    def test_a_file_that_includes_itself_repeats_in_the_chain(self, files, depth):
        files(self__qasm='qubit s;\ninclude "self.qasm";')
        error = splice_leaves_tree_as_given(Splicer(depth), program('include "self.qasm";'),
                                            DeepInclusionError)
        assert error.inclusion_files == ["self.qasm"] * (depth + 1)

    def test_the_limit_is_read_afresh_at_every_level(self, files):
        chain_files(files, 3)

        class Shrinking(Splicer):
            @staticmethod
            def get_sub_program(filename):
                splicer.max_depth = 1
                return Splicer.get_sub_program(filename)

        splicer = Shrinking(5)
        error = splice_leaves_tree_as_given(splicer, program('include "f1.qasm";'),
                                            DeepInclusionError)
        assert error.inclusion_files == ["f1.qasm", "f2.qasm"]

    def test_the_given_chain_counts_and_is_the_error_chain_itself(self):
        chain = ["outer.qasm"]
        with pytest.raises(DeepInclusionError) as caught:
            Splicer(0)._parse_inclusions(parse("qubit a;"), chain)
        assert caught.value.inclusion_files is chain

    def test_the_default_chain_of_a_hundred_passes_and_one_more_is_refused(self, files):
        chain_files(files, 101)
        error = splice_leaves_tree_as_given(Splicer(100), program('include "f1.qasm";'),
                                            DeepInclusionError)
        assert error.inclusion_files == [f"f{i}.qasm" for i in range(1, 102)]
        assert names(Splicer(100)(program('include "f2.qasm";')).ast) == ["last"]


class TestFileErrors:
    def test_missing_file_is_not_found_even_where_it_would_be_too_deep(self, files):
        for depth in (5, 0):
            error = splice_leaves_tree_as_given(Splicer(depth), program('include "nope.qasm";'),
                                                FileNotFoundError)
            assert str(error) == "File nope.qasm not found"
            assert error.args == ("File nope.qasm not found",)

    def test_a_version_line_in_an_included_file_wins_over_depth(self, files):
        files(v__qasm="OPENQASM 3;\nqubit v;")
        for depth in (5, 0):
            error = splice_leaves_tree_as_given(Splicer(depth), program('include "v.qasm";'),
                                                IncludeFileDeclaresVersionException)
            assert error.filename == "v.qasm"
            assert str(error) == "The included file v.qasm declares a version, which is prohibited."

    def test_a_file_that_does_not_parse_raises_the_parser_error(self, files):
        files(bad__qasm="qubit")
        error = splice_leaves_tree_as_given(Splicer(3), program('qubit a;\ninclude "bad.qasm";'),
                                            QASM3ParsingError)
        assert not isinstance(error, GrammarParserException)

    @pytest.mark.parametrize(
        "parse_named",
        [
            lambda name: Splicer(3)(program(f'qubit a;\ninclude "{name}";')),
            Splicer.get_sub_program,
            parse_oq3_source_filename,
        ],
        ids=["spliced", "get_sub_program", "parse_oq3_source_filename"],
    )
    @pytest.mark.parametrize(
        "text, args, note",
        [
            ("qubit r;\n\tint y = ;\n", (),
             "line 2, column 10: syntax error at ';'\n    \tint y = ;\n    \t        ^"),
            ("qubit r;\nx $;", ("L2:C2: token recognition error at: '$;'",),
             "line 2, column 3: unrecognized text '$;'\n    x $;\n      ^"),
            ("qubit r;\nif (true) {", (), "line 2, column 12: syntax error at end of input\n"
                                          "    if (true) {\n               ^"),
        ],
    )
    def test_the_parser_error_of_a_file_carries_a_note_that_names_it_and_says_where(
            self, files, tmp_path, parse_named, text, args, note):
        (tmp_path / "lib").mkdir()
        (tmp_path / "lib" / "defs.qasm").write_text(text)
        with pytest.raises(QASM3ParsingError) as caught:
            parse_named("lib/defs.qasm")
        error = caught.value
        assert type(error) is QASM3ParsingError and error.args == args
        assert error.__notes__ == ['in included file "lib/defs.qasm": ' + note]

    def test_a_file_included_by_an_included_file_is_named_as_its_include_writes_it(self, files):
        files(outer__qasm='qubit o;\ninclude "inner.qasm";', inner__qasm="qubit")
        with pytest.raises(QASM3ParsingError) as caught:
            Splicer(3)(program('include "outer.qasm";'))
        assert caught.value.__notes__ == [
            'in included file "inner.qasm": line 1, column 6: syntax error at end of input\n'
            "    qubit\n         ^"]

    def test_a_refusal_of_the_tree_builder_gets_no_note(self, files):
        files(loose__qasm="qubit r;\nbreak;")
        with pytest.raises(QASM3ParsingError) as caught:
            Splicer.get_sub_program("loose.qasm")
        assert caught.value.args == ("L2:C0: 'break' statement outside loop",)
        assert not hasattr(caught.value, "__notes__")

    def test_a_directory_keeps_the_host_error(self, files, tmp_path):
        (tmp_path / "dir.qasm").mkdir()
        splice_leaves_tree_as_given(Splicer(3), program('include "dir.qasm";'), IsADirectoryError)

    def test_text_not_in_the_host_encoding_keeps_the_host_error(self, files, tmp_path):
        (tmp_path / "bytes.qasm").write_bytes(b"qubit \xff\xfe;")
        splice_leaves_tree_as_given(Splicer(3), program('include "bytes.qasm";'),
                                    UnicodeDecodeError)

    @pytest.mark.skipif(not hasattr(os, "mkfifo"), reason="named pipes")
    def test_a_named_pipe_or_device_is_refused_before_it_is_opened(self, files, tmp_path):
        os.mkfifo(tmp_path / "pipe.qasm")
        # In a child: opening a pipe with no writer would block forever.
        code = (
            "import os\n"
            "from openqasm3.parser import parse\n"
            "from orvane.passes.parsing.splicer import Splicer\n"
            "from orvane.programs import OpenQasmProgram\n"
            "for name in ['pipe.qasm', '/dev/zero', '/dev/stdin']:\n"
            "    try:\n"
            "        Splicer(3)(OpenQasmProgram(parse(f'include \"{name}\";')))\n"
            "    except OSError as e:\n"
            "        assert type(e) is OSError, type(e)\n"
            "        assert str(e) == f'File {name} is not a regular file', str(e)\n"
            "print('refused')\n"
        )
        status, last_line, errors = run_child(code, cwd=tmp_path, timeout=60)
        assert (status, last_line) == (0, "refused"), errors


class TestBounds:
    def test_a_self_include_under_a_huge_limit_ends_in_an_orderly_error(self, tmp_path):
        (tmp_path / "loop.qasm").write_text('include "loop.qasm";')
        code = (
            "import sys\n"
            "sys.setrecursionlimit(10**6)\n"
            "from openqasm3.parser import parse\n"
            "from orvane.passes.parsing.exceptions import ParsingException\n"
            "from orvane.passes.parsing.splicer import Splicer\n"
            "from orvane.programs import OpenQasmProgram\n"
            "try:\n"
            "    Splicer(10**9)(OpenQasmProgram(parse('include \"loop.qasm\";')))\n"
            "except ParsingException as e:\n"
            "    print(type(e).__name__, e)\n"
        )
        status, last_line, errors = run_child(code, cwd=tmp_path)
        assert status == 0, errors
        assert last_line == "ParsingException Too many includes: more than 10000 files spliced"

    def test_a_deep_chain_within_the_bound_is_walked_without_recursion(self, files):
        files(loop__qasm='include "loop.qasm";')
        error = splice_leaves_tree_as_given(Splicer(5000), program('include "loop.qasm";'),
                                            DeepInclusionError)
        assert len(error.inclusion_files) == 5001

    def test_doubling_includes_stop_past_ten_thousand_files(self, files):
        # Each file includes the next one twice: 2 + 4 + ... + 2**14 files.
        files(**{f"d{i}__qasm": f'include "d{i + 1}.qasm";\ninclude "d{i + 1}.qasm";'
                 for i in range(14)}, d14__qasm="qubit q;")
        error = splice_leaves_tree_as_given(Splicer(100), program('include "d0.qasm";'),
                                            ParsingException)
        assert type(error) is ParsingException
        assert str(error) == "Too many includes: more than 10000 files spliced"

    def test_ten_thousand_files_are_spliced(self, files):
        files(one__qasm="qubit q;", hundred__qasm='include "one.qasm";\n' * 99)
        result = Splicer(3)(program('include "hundred.qasm";\n' * 100))
        assert len(result.ast.statements) == 9900


class TestOperations:
    def test_parse_source_file_returns_the_root_with_its_version(self, files):
        files(v__qasm="OPENQASM 3.1;\nqubit v;")
        root = parse_oq3_source_filename("v.qasm")
        assert type(root) is ast.Program and root.version == "3.1"

    def test_get_sub_program_refuses_a_version_and_returns_the_root(self, files):
        files(v__qasm="OPENQASM 3;", plain__qasm="qubit p;")
        with pytest.raises(IncludeFileDeclaresVersionException):
            Splicer.get_sub_program("v.qasm")
        assert names(Splicer.get_sub_program("plain.qasm")) == ["p"]

    @pytest.mark.parametrize(
        "call, arg, expected",
        [
            (lambda v: parse_oq3_source_filename(v), "filename", "str"),
            (lambda v: Splicer.get_sub_program(v), "filename", "str"),
            (lambda v: IncludeFileDeclaresVersionException(v), "filename", "str"),
            (lambda v: DeepInclusionError(v), "inclusion_files", "list"),
            (lambda v: Splicer(1)._parse_inclusions(parse("qubit a;"), v), "included_files", "list"),
        ],
    )
    @pytest.mark.parametrize("value", [("a.qasm",), type("Sub", (str,), {})("a"), None])
    def test_arguments_of_exact_types(self, call, arg, expected, value):
        text = f"Argument '{arg}' has incorrect type (expected {expected}, got {type(value).__name__})"
        with pytest.raises(TypeError, match=f"^{re.escape(text)}"):
            call(value)

    def test_program_of_another_kind_fails_the_assertion(self):
        with pytest.raises(AssertionError):
            Splicer(3)(TextualProgram('include "x.qasm";'))

    def test_one_step_serves_many_calls_and_reads_every_file_anew(self, files):
        splicer = Splicer(2)
        files(one__qasm="qubit a;")
        assert names(splicer(program('include "one.qasm";')).ast) == ["a"]
        files(one__qasm="qubit b;")
        assert names(splicer(program('include "one.qasm";')).ast) == ["b"]
