"""Code generation: the step that records the VEXA program of a resolved tree, its declarations,
assignments and operations, compared as whole programs in the SDK stand-in's text."""
import inspect
import textwrap

import pytest
from openqasm3 import ast
from openqasm3.parser import parse
from stravo import vexa

from orvane.compiler import CompilationException, Compiler
from orvane.configurations.deedbook import UnresolvableOperation
from orvane.configurations.rigsheet import NotSupportedQubits, Rigsheet
from orvane.passes.code_generation.emitcraft import (
    CodeGeneration,
    CodeGenerationVisitor,
    MissingInputException,
    _align_if_needed,
    classical_function_mapping,
)
from orvane.passes.code_generation.feedswap import DeclarationResolvingStep, VexaDeclaration
from orvane.passes.code_generation.slatetidy import Slatetidy
from orvane.passes.parsing.sitelinker import Sitelinker
from orvane.programs import (
    OpenQasmProgram,
    TextualProgram,
    UndeclaredVariableReferenceException,
    Vexa1Program,
)
from orvane.regcell import IndexingVariableException
from childrun import run_child
from recording_rig import OPERATIONS, QUBITS, recording_rigsheet


def resolved(source):
    """The tree as code generation receives it: hardware qubits as nodes, declarations split and
    resolved."""
    program = Sitelinker()(OpenQasmProgram(parse(source)))
    return DeclarationResolvingStep()(Slatetidy()(program))


def generate(source, inputs=None, rigsheet=None):
    return CodeGeneration(rigsheet or recording_rigsheet(), inputs)(resolved(source))


def in_callers_scope(source, inputs=None, before=None):
    """Generates inside a program scope the caller opened (after `before()` recorded there);
    returns the result and the caller's program text."""
    with vexa.program() as caller_program:
        if before:
            before()
        result = generate(source, inputs)
    return result, str(caller_program)


def program_text(text):
    return textwrap.dedent(text).lstrip("\n")


class TestDeclarations:
    def test_each_type_and_kind_declares_its_variable(self):
        result = generate("input int a; output bit[2] c; int x; float f; bool flag; bit b;")
        assert str(result.dsl_program) == program_text(
            """
            v1 = declare_input_stream(int, 'a', 0)
            advance_input_stream(v1)
            s1 = declare_stream()
            v2 = declare(bool, [False, False])
            v3 = declare(int, 0)
            v4 = declare(fixed, 0.0)
            v5 = declare(bool, False)
            v6 = declare(bool, False)
            """
        )
        assert result.inputs == ["a"] and result.outputs == ["c"]

    STREAMED_INPUT = "v1 = declare_input_stream(int, 'a', 0)\nadvance_input_stream(v1)\n"
    ASSIGNED = "v1 = declare(int, 0)\nassign(v1, 5)\n"
    PLAIN = "v1 = declare(int, 0)\n"

    @pytest.mark.parametrize(
        "source, inputs, callers_scope, expected",
        [
            ("input int a;", None, False, STREAMED_INPUT),
            ("input int a;", {"a": 5}, False, ASSIGNED),
            ("input int a;", {"a": None}, False, STREAMED_INPUT),
            ("input int a;", {"a": 5}, True, ASSIGNED),
            ("output int a;", None, False, "s1 = declare_stream()\n" + PLAIN),
            # A supplied output keeps its result stream, so that it is still saved at the end.
            ("output int a;", {"a": 5}, False, "s1 = declare_stream()\n" + ASSIGNED),
            ("output int a;", None, True, PLAIN),
            ("output int a;", {"a": 5}, True, ASSIGNED),
            ("int a;", {"a": 5}, False, ASSIGNED),
            ("int a;", {"a": 5}, True, ASSIGNED),
            ("int a;", None, True, PLAIN),
            ("int a;", {"b": 5}, False, PLAIN),
        ],
    )
    def test_inputs_streams_and_supplied_values(self, source, inputs, callers_scope, expected):
        if callers_scope:
            result, text = in_callers_scope(source, inputs)
            assert result._program is None
        else:
            result = generate(source, inputs)
            text = str(result.dsl_program)
        assert text == expected
        kind = source.split()[0]
        assert result.inputs == (["a"] if kind == "input" else [])
        assert result.outputs == (["a"] if kind == "output" else [])

    def test_input_without_value_in_callers_scope_is_refused_before_it_is_declared(self):
        with vexa.program() as caller_program:
            with pytest.raises(MissingInputException) as raised:
                generate("int x; input int a; int y;", {"a": None})
        error = raised.value
        assert str(error) == "The input a was not provided to the compiler"
        assert type(error.node) is VexaDeclaration and error.node.var.name == "a"
        assert str(caller_program) == "v1 = declare(int, 0)\n"

    def test_missing_input_text_is_built_from_the_node_when_printed(self):
        error = MissingInputException(VexaDeclaration("first", ast.IntType()))
        error.node = VexaDeclaration("second", ast.IntType())
        assert str(error) == "The input second was not provided to the compiler"

    def test_supplied_output_is_assigned_and_saved(self):
        result = generate("output int r; int x; x = 1;", {"r": 7})
        result.save_all_outputs()
        assert str(result.dsl_program) == program_text(
            """
            s1 = declare_stream()
            v1 = declare(int, 0)
            assign(v1, 7)
            v2 = declare(int, 0)
            assign(v2, 1)
            save(v1, s1)
            stream_processing:
                s1.save_all('r')
            """
        )


class TestAssignments:
    def test_scalar_and_indexed_assignments(self):
        source = "int x; bit[4] c; float f; x = 2; c[x + 1] = true; c[0] = false; f = x * 1.5;"
        assert str(generate(source).dsl_program) == program_text(
            """
            v1 = declare(int, 0)
            v2 = declare(bool, [False, False, False, False])
            v3 = declare(fixed, 0.0)
            assign(v1, 2)
            assign(v2[(v1 + 1)], True)
            assign(v2[0], False)
            assign(v3, (v1 * 1.5))
            """
        )

    @pytest.mark.parametrize(
        "source, error, message",
        [
            ("int x; x += 1;", AssertionError, "Only regular assignment is supported"),
            ("int x; x = y;", UndeclaredVariableReferenceException,
             "The variable VariableSignature(name='y') does not exit."),
            # The right-hand side is translated before the target is looked at.
            ("int x; x[0] = y;", UndeclaredVariableReferenceException,
             "The variable VariableSignature(name='y') does not exit."),
            ("int x; x[0] = 1;", IndexingVariableException,
             'The variable "x" is not an array, and hence cannot be indexed'),
            ("bit[2] c; c[0][1] = 1;", AssertionError, "Only 1-dimensional arrays are supported."),
            ("bit[2] c; c[0, 1] = 1;", AssertionError, "Only single index is supported."),
            ("bit[2] c; c[z] = 1;", UndeclaredVariableReferenceException,
             "The variable VariableSignature(name='z') does not exit."),
        ],
    )
    def test_refused_assignments(self, source, error, message):
        with pytest.raises(error) as raised:
            generate(source)
        assert str(raised.value) == message

    def test_target_of_another_kind_is_refused(self, visitor):
        with pytest.raises(ValueError) as raised:
            visitor._assign_to_target(ast.IntegerLiteral(1), 0)
        assert str(raised.value) == "Unexpected target type - <class 'openqasm3.ast.IntegerLiteral'>"


@pytest.fixture
def visitor():
    """A visitor generating into a program scope that the test opened."""
    with vexa.program() as caller_program:
        made = CodeGenerationVisitor(recording_rigsheet(), Vexa1Program(), {}, _is_inside_scope=True)
        made.caller_program = caller_program
        yield made


PRELUDE = "int x; float th; bit[2] c; bit m;"
PRELUDE_TEXT = program_text(
    """
    v1 = declare(int, 0)
    v2 = declare(fixed, 0.0)
    v3 = declare(bool, [False, False])
    v4 = declare(bool, False)
    """
)
ALIGN_Q1 = "align('q1.ro', 'q1.xy')\n"


class TestOperations:
    @pytest.mark.parametrize(
        "statement, expected",
        [
            # One control element: no alignment; two: one before and one after.
            ("h $2;", "align('h', '2')\n"),
            ("h $0;", "align('h', '0')\n"),
            ("rx(th) $1;", ALIGN_Q1 + "align('rx', 'v2', '1')\n" + ALIGN_Q1),
            ("rx(0.25) $2;", "align('rx', '0.25', '2')\n"),
            # Two qubits that share their only element align nothing.
            ("cz $0, $3;", "align('cz', '0', '3')\n"),
            ("cz $1, $2;", "align('q1.ro', 'q1.xy', 'q2.xy')\nalign('cz', '1', '2')\n"
                           "align('q1.ro', 'q1.xy', 'q2.xy')\n"),
            # The first matching key wins: the key written for $1 itself.
            ("h $1;", ALIGN_Q1 + "align('h $1')\n" + ALIGN_Q1),
            ("inv @ h $2;", "align('h', '2')\n"),
            ("gphase(0.5);", "align('gphase', '0.5')\n"),
            ("gphase(th) $0, $2;", "align('q0.xy', 'q2.xy')\nalign('gphase', 'v2', '0', '2')\n"
                                   "align('q0.xy', 'q2.xy')\n"),
            ("delay[100ns] $2;", "align('delay', '25', '2')\n"),
            ("delay[x] $0;", "align('delay', 'v1', '0')\n"),
            ("reset $1;", ALIGN_Q1 + "align('reset', '1')\n" + ALIGN_Q1),
            ("barrier;", "align('barrier')\n"),
            ("barrier $0, $2, $0;", "align('q0.xy', 'q2.xy')\nalign('barrier', '0', '2', '0')\n"
                                    "align('q0.xy', 'q2.xy')\n"),
            ("m = measure $2;", "v5 = declare(bool, False)\nalign('measure', '2')\nassign(v4, v5)\n"),
            ("c[x] = measure $0;", "v5 = declare(bool, False)\nalign('measure', '0')\nassign(v3[v1], v5)\n"),
            ("measure $2;", "v5 = declare(bool, False)\nalign('measure', '2')\n"),
            ("bit n = measure $2;", "v5 = declare(bool, False)\nv6 = declare(bool, False)\n"
                                    "align('measure', '2')\nassign(v5, v6)\n"),
            # A call that is no math function runs the operation of its name on no qubits.
            ("play(x, 2);", "align('play', 'v1', '2')\n"),
            ("log(th);", ""),
            ("sqrt(x); sin(2); arctan(th);", ""),
        ],
    )
    def test_statement_records(self, statement, expected):
        assert str(generate(PRELUDE + statement).dsl_program) == PRELUDE_TEXT + expected

    @pytest.mark.parametrize(
        "key, statements",
        [
            ("measure q;", "bit b; b = measure q[0];"),
            ("measure q;", "bit b = measure q[0];"),
            ("measure q;", "bit[2] c; c[1] = measure q[1];"),
            ("measure q;", "bit b; measure q[0] -> b;"),
            ("measure q;", "int i; if (true) { i = measure q[0]; }"),
            ("measure q;", "bool t; for int k in [0:1] { t = measure q[0]; }"),
            # Nothing stores it, yet the measurement must still give its value.
            ("measure q;", "measure q[0];"),
            # The key as written, and the one that ran: q[0] is measured by "measure q;".
            ("measure a;", "bit b = measure q[0];"),
            ("measure $1;", "bit b = measure q[0]; b = measure q[1];"),
        ],
    )
    def test_a_measurement_callable_returning_none_is_refused_naming_its_key(self, key, statements):
        # It takes exactly the key's qubits: one, or none for "$1".
        operations = {key: (lambda: None) if "$" in key else (lambda q: None)}
        operations.update((k, v) for k, v in OPERATIONS.items() if k not in operations)
        source = "OPENQASM 3.0;\nqubit[2] q;\n" + statements
        with pytest.raises(CompilationException) as caught:
            Compiler(Rigsheet(operations, QUBITS)).compile(source)
        assert str(caught.value) == 'Pass "Vexa1GenerationPass" failed.'
        cause = caught.value.__cause__
        assert type(cause) is TypeError
        assert str(cause) == (f"The measurement callable of key '{key}' returned None where the "
                              "measurement's result (an SDK truth value) was expected")

    def test_failing_callable_leaves_the_first_alignment_only(self):
        failure = RuntimeError("pulse rejected")

        def rx(theta, q):
            raise failure

        rigsheet = recording_rigsheet({"rx(theta) q;": rx})
        with vexa.program() as caller_program:
            with pytest.raises(RuntimeError) as raised:
                CodeGeneration(rigsheet)(resolved("h $2; rx(0.5) $1; h $2;"))
        assert raised.value is failure
        assert str(caller_program) == "align('h', '2')\n" + ALIGN_Q1

    @pytest.mark.parametrize(
        "source, error",
        [
            # Parameters are translated before any qubit is examined.
            ("rx(nope) q;", UndeclaredVariableReferenceException),
            ("qubit q; h q;", AssertionError),
            ("h $7;", NotSupportedQubits),
            ("cz $0;", UnresolvableOperation),
            ("frobnicate(1);", UnresolvableOperation),
        ],
    )
    def test_refused_operations_issue_nothing(self, source, error):
        with vexa.program() as caller_program:
            with pytest.raises(error):
                CodeGeneration(recording_rigsheet())(resolved(source))
        assert str(caller_program) == ""

    def test_math_call_calls_the_sdk_function_and_returns_its_value(self, visitor):
        visitor.visit(resolved("float th;").ast)
        call = ast.FunctionCall(ast.Identifier("log"), [ast.Identifier("th")])
        assert str(visitor.visit_FunctionCall(call)) == "Math.ln(v1)"
        assert str(visitor.caller_program) == "v1 = declare(fixed, 0.0)\n"

    def test_math_functions_table(self):
        assert classical_function_mapping == {
            "sqrt": vexa.Math.sqrt,
            "exp": vexa.Math.exp,
            "log": vexa.Math.ln,
            "sin": vexa.Math.sin,
            "cos": vexa.Math.cos,
            "arctan": vexa.Math.atan,
        }
        assert list(classical_function_mapping) == ["sqrt", "exp", "log", "sin", "cos", "arctan"]

    def test_run_operation_returns_what_the_callable_returns(self, visitor):
        result = visitor.run_operation("measure", [_coresite(1)])
        assert str(result) == "v1"
        assert str(visitor.caller_program) == (
            ALIGN_Q1 + "v1 = declare(bool, False)\nalign('measure', '1')\n" + ALIGN_Q1
        )

    class ListOfQubits(list):
        pass

    @pytest.mark.parametrize(
        "name, qubits, message",
        [
            (b"h", [], "Argument 'name' has incorrect type (expected str, got bytes)"),
            ("h", (), "Argument 'qubits' has incorrect type (expected list, got tuple)"),
            ("h", ListOfQubits(), "Argument 'qubits' has incorrect type (expected list, got "
                                  "ListOfQubits). Values of a type derived from list are refused; "
                                  "pass an exact list."),
        ],
    )
    def test_run_operation_argument_types(self, visitor, name, qubits, message):
        with pytest.raises(TypeError) as raised:
            visitor.run_operation(name, qubits, ast.Identifier("undeclared"))
        assert str(raised.value) == message

    def test_qubit_indices(self):
        qubits = [_coresite(3), _coresite(1), _coresite(3)]
        assert CodeGenerationVisitor.get_qubit_indices(qubits) == (3, 1, 3)
        assert CodeGenerationVisitor.get_qubit_indices([]) == ()
        with pytest.raises(AssertionError):
            CodeGenerationVisitor.get_qubit_indices([_coresite(0), ast.Identifier("q")])
        with pytest.raises(TypeError, match="Argument 'qubits' has incorrect type"):
            CodeGenerationVisitor.get_qubit_indices((_coresite(0),))

    @pytest.mark.parametrize(
        "elements, expected",
        [((), ""), (("a.x",), ""), (("b.x", "a.x"), "align('b.x', 'a.x')\n"),
         (("a.x", "b.x", "c.x"), "align('a.x', 'b.x', 'c.x')\n")],
    )
    def test_align_if_needed(self, elements, expected):
        with vexa.program() as caller_program:
            assert _align_if_needed(*elements) is None
        assert str(caller_program) == expected

    def test_align_if_needed_takes_no_keywords(self):
        with pytest.raises(TypeError) as raised:
            _align_if_needed("a.x", elements=("b.x",))
        assert str(raised.value) == "_align_if_needed() got an unexpected keyword argument 'elements'"

    def test_overridden_methods_are_honoured(self, visitor):
        class Tracing(CodeGenerationVisitor):
            def run_operation(self, name, qubits, *params):
                self.seen.append((name, len(qubits), len(params)))
                return super().run_operation(name, qubits, *params)

        tracing = Tracing(recording_rigsheet(), Vexa1Program(), {}, True)
        tracing.seen = []
        tracing.visit(resolved("bit m; h $0; gphase(1); m = measure $2; play(1, 2);").ast)
        assert tracing.seen == [("h", 1, 0), ("gphase", 0, 1), ("measure", 1, 0), ("play", 0, 2)]

    def test_a_delay_known_only_at_run_time_reaches_run_operation_as_an_expression(self, visitor):
        # An override translates its parameters itself: the whole cycles come as an OpenQASM
        # expression, computed in nanoseconds and divided once.
        class Tracing(CodeGenerationVisitor):
            def run_operation(self, name, qubits, *params):
                self.seen.extend(params)
                return super().run_operation(name, qubits, *params)

        tracing = Tracing(recording_rigsheet(), Vexa1Program(), {}, True)
        tracing.seen = []
        tracing.visit(resolved("int x; delay[x * 6ns] $0;").ast)
        [duration] = tracing.seen
        assert isinstance(duration, ast.Expression)
        assert str(tracing._termloom(duration)) == "((v1 * 6) / 4)"


def _coresite(index):
    from orvane.configurations.coresite import create_coresite

    return create_coresite(index)


class TestStep:
    def test_empty_program_in_its_own_scope(self):
        step = CodeGeneration(recording_rigsheet())
        assert step.name == "CodeGeneration"
        result = step(OpenQasmProgram(ast.Program(statements=[])))
        assert type(result) is Vexa1Program
        assert result._program is not None and str(result.dsl_program) == ""
        assert dict(result.variables_db) == {} and result.inputs == [] and result.outputs == []

    def test_callers_scope_gets_the_statements_appended(self):
        result, text = in_callers_scope("int x; x = 3;", before=lambda: vexa.declare(int, value=9))
        assert text == "v1 = declare(int, 9)\nv2 = declare(int, 0)\nassign(v2, 3)\n"
        assert result._program is None
        with pytest.raises(AttributeError, match="Still within program scope"):
            result.dsl_program

    def test_each_call_generates_a_new_program(self):
        step = CodeGeneration(recording_rigsheet(), {"x": 1})
        first, second = step(resolved("int x;")), step(resolved("int x;"))
        assert first._program is not second._program
        assert str(first.dsl_program) == str(second.dsl_program) == "v1 = declare(int, 0)\nassign(v1, 1)\n"

    @pytest.mark.parametrize("program", [TextualProgram("h $0;"), Vexa1Program(), None])
    def test_other_programs_are_refused_before_a_scope_is_made(self, monkeypatch, program):
        made = []
        monkeypatch.setattr(vexa, "program", lambda: made.append(1))
        with pytest.raises(AssertionError):
            CodeGeneration(recording_rigsheet())(program)
        assert made == []

    def test_failing_handler_leaves_the_scope_and_propagates_unchanged(self):
        failure = KeyError("boom")

        def h(q):
            raise failure

        with pytest.raises(KeyError) as raised:
            generate("int x; h $0;", rigsheet=recording_rigsheet({"h q;": h}))
        assert raised.value is failure

    @pytest.mark.parametrize("inputs", [None, {}, ()])
    def test_no_inputs_become_a_new_empty_dictionary(self, inputs):
        first, second = CodeGeneration(None, inputs), CodeGeneration(None, inputs)
        assert first._inputs == {} and type(first._inputs) is dict
        assert first._inputs is not second._inputs

    def test_given_inputs_and_rigsheet_are_kept_by_reference(self):
        inputs, rigsheet = {"a": 1}, recording_rigsheet()
        step = CodeGeneration(rigsheet, inputs)
        assert step._inputs is inputs and step._rigsheet is rigsheet

    def test_visitor_fields(self):
        program = Vexa1Program()
        made = CodeGenerationVisitor("rig", program, {"a": 1}, _is_inside_scope=[0])
        assert vars(made) == {
            "_rigsheet": "rig",
            "_context": program,
            "_inputs": {"a": 1},
            "_is_inside_scope": True,
            "_underscore_counter": 0,
        }


FLOW_PRELUDE = "int x; bit b; array[int[8], 3] arr;"
FLOW_PRELUDE_TEXT = program_text(
    """
    v1 = declare(int, 0)
    v2 = declare(bool, False)
    v3 = declare(int, [0, 0, 0])
    """
)


def flow_text(statements, inputs=None):
    return str(generate(FLOW_PRELUDE + statements, inputs).dsl_program)[len(FLOW_PRELUDE_TEXT):]


class TestBranchesAndWhileLoops:
    @pytest.mark.parametrize(
        "statement, expected",
        [
            ("if (x < 2) { h $0; } else { h $2; }",
             "if (v1 < 2):\n    align('h', '0')\nelse:\n    align('h', '2')\n"),
            ("if (x < 2) { h $0; }", "if (v1 < 2):\n    align('h', '0')\n"),
            ("if (x < 2) { } else { h $2; }", "if (~(v1 < 2)):\n    align('h', '2')\n"),
            ("if (b) { } else { h $2; }", "if (~v2):\n    align('h', '2')\n"),
            # A number as condition holds when it is not zero, in either form.
            ("if (x) { h $0; }", "if (~(v1 == 0)):\n    align('h', '0')\n"),
            ("if (x) { } else { h $2; }", "if (v1 == 0):\n    align('h', '2')\n"),
            ("if (x) { h $0; } else { h $2; }",
             "if (~(v1 == 0)):\n    align('h', '0')\nelse:\n    align('h', '2')\n"),
            # Plain conditions are handed over as truth values, negated with `not`.
            ("if (true) { h $0; }", "if True:\n    align('h', '0')\n"),
            ("if (1) { h $0; }", "if True:\n    align('h', '0')\n"),
            ("if (2) { } else { h $2; }", "if False:\n    align('h', '2')\n"),
            ("if (0) { } else { h $2; }", "if True:\n    align('h', '2')\n"),
            ("if (false) { } else { h $2; }", "if True:\n    align('h', '2')\n"),
            # Both blocks empty: nothing, and the condition is not even translated.
            ("if (undeclared) { } else { }", ""),
            ("while (x < 3) { x = x + 1; }", "while (v1 < 3):\n    assign(v1, (v1 + 1))\n"),
            ("while (x) { x = x - 1; }", "while (~(v1 == 0)):\n    assign(v1, (v1 - 1))\n"),
            ("while (b) { b = false; }", "while v2:\n    assign(v2, False)\n"),
            ("while (undeclared) { }", ""),
            ("while (x < 3) { if (b) { h $0; } else { { h $2; } } x = x + 1; }",
             "while (v1 < 3):\n    if v2:\n        align('h', '0')\n    else:\n        align('h', '2')\n"
             "    assign(v1, (v1 + 1))\n"),
            ("{ h $0; { h $2; } }", "align('h', '0')\nalign('h', '2')\n"),
            ("box [undeclared] { h $2; x = 1; }", "align('h', '2')\nassign(v1, 1)\n"),
            ("box { }", ""),
        ],
    )
    def test_blocks(self, statement, expected):
        assert flow_text(statement) == expected

    def test_block_must_be_exactly_a_list(self, visitor):
        opened = []

        class Statements(list):
            pass

        for block in [(), Statements()]:
            with pytest.raises(TypeError) as raised:
                visitor._run_block_in_context(lambda *args: opened.append(args), block)
            assert str(raised.value).startswith("Argument 'block' has incorrect type (expected list, got ")
        assert opened == []

    def test_block_is_run_with_the_with_statements_semantics(self, visitor):
        events = []

        class Swallowing:
            def __init__(self, *args):
                events.append(("made", args))

            def __enter__(self):
                events.append("enter")

            def __exit__(self, kind, error, trace):
                events.append(("exit", kind))
                return True

        failing = ast.ExpressionStatement(ast.FunctionCall(ast.Identifier("nowhere"), []))
        block = [failing, ast.QuantumBarrier([])]
        assert visitor._run_block_in_context(Swallowing, block, 1, "two") is None
        assert events == [("made", (1, "two")), "enter", ("exit", UnresolvableOperation)]
        # The statement after the failing one was skipped.
        assert str(visitor.caller_program) == ""


class TestForLoops:
    @pytest.mark.parametrize(
        "statement, expected",
        [
            ("for int i in [0:3] { h $0; }",
             "v4 = declare(int, 0)\nfor v4 = 0; (v4 <= 3); v4 = (v4 + 1):\n    align('h', '0')\n"),
            ("for int i in [0:2:10] { h $0; }",
             "v4 = declare(int, 0)\nfor v4 = 0; (v4 <= 10); v4 = (v4 + 2):\n    align('h', '0')\n"),
            # A plain negative step counts down to the end.
            ("for int i in [4:-1:0] { h $0; }",
             "v4 = declare(int, 0)\nfor v4 = 4; (v4 >= 0); v4 = (v4 + -1):\n    align('h', '0')\n"),
            # A step known only at run time chooses the direction by its sign.
            ("for int i in [0:x:10] { h $0; }",
             "v4 = declare(int, 0)\nfor v4 = 0; (((v1 > 0) & (v4 <= 10)) | ((v1 < 0) & (v4 >= 10))); "
             "v4 = (v4 + v1):\n    align('h', '0')\n"),
            ("for int i in [x:arr[1]] { b = i > x; }",
             "v4 = declare(int, 0)\nfor v4 = v1; (v4 <= v3[1]); v4 = (v4 + 1):\n    assign(v2, (v4 > v1))\n"),
            ("for int i in {1, 2, 3} { h $0; }",
             "v4 = declare(int, 0)\nfor_each v4 in [1, 2, 3]:\n    align('h', '0')\n"),
            ("for bool t in {true, false} { b = t; }",
             "v4 = declare(bool, False)\nfor_each v4 in [True, False]:\n    assign(v2, v4)\n"),
            ("for int i in arr { x = i; }", "v4 = declare(int, 0)\nfor_each v4 in v3:\n    assign(v1, v4)\n"),
            # A valid loop without a body emits nothing, whatever it walks.
            ("for int i in [0:3] { }", ""),
            ("for int i in [x:x:arr[1]] { }", ""),
            ("for float i in arr { }", ""),
            ("for bool t in {true, false} { }", ""),
            ("for int i in [0:3] { for int j in {1} { x = j; } }",
             "v4 = declare(int, 0)\nv5 = declare(int, 0)\nfor v4 = 0; (v4 <= 3); v4 = (v4 + 1):\n"
             "    for_each v5 in [1]:\n        assign(v1, v5)\n"),
        ],
    )
    def test_loops(self, statement, expected):
        assert flow_text(statement) == expected

    def test_supplied_value_of_a_loop_variable_is_assigned_after_its_declaration(self):
        assert flow_text("for int i in {1} { x = i; }", {"i": 7}) == (
            "v4 = declare(int, 0)\nassign(v4, 7)\nfor_each v4 in [1]:\n    assign(v1, v4)\n"
        )

    def test_underscore_loops_are_numbered_in_walk_order(self):
        source = (
            "for int _ in [0:1] { }"
            "for int _ in [0:1] { for int _ in {1} { h $0; } }"
            "for int _ in [0:1] { h $0; }"
        )
        names = [signature.name for signature in generate(source).variables_db]
        assert names == ["_0", "_1", "_2"]

    def test_underscore_loop_never_replaces_a_declared_variable(self):
        with pytest.raises(ValueError) as raised:
            generate("int _0; for int _ in [0:1] { h $0; }")
        assert "'_0'" in str(raised.value)

    def test_a_valid_loop_without_a_body_declares_nothing(self):
        source = "for int i in [0:3] { } for float f in arr { } for bool t in {true} { } for int _ in [0:1] { }"
        names = [signature.name for signature in generate(FLOW_PRELUDE + source).variables_db]
        assert names == ["x", "b", "arr"]

    @pytest.mark.parametrize(
        "body, declared",
        [
            (" { h $0; }", "v1 = declare(bool, False)\nv2 = declare(int, 0)\n"),
            # A loop without a body is refused alike, but declares nothing.
            (" { }", "v1 = declare(bool, False)\n"),
        ],
        ids=["with-a-body", "without-a-body"],
    )
    @pytest.mark.parametrize(
        "loop, error, message",
        [
            ("for int i in [0:0:3]", ValueError, "Range step cannot be zero"),
            ("for int i in [:3]", AssertionError, ""),
            ("for int i in [0:]", AssertionError, ""),
            ("for int i in [0:0.5:2]", TypeError,
             "The step of the range of the for loop over 'i' is not an integer: 0.5"),
            ("for int i in {1, x}", NotImplementedError, "Non literal values are not supported by VEXA."),
            ("for int i in {1e400}", OverflowError,
             "A value of the loop variable 'i' cannot be converted to int: cannot convert float infinity to integer"),
            ("for int i in nothing", UndeclaredVariableReferenceException,
             "The variable VariableSignature(name='nothing') does not exit."),
            ("for int i in b", TypeError, "The for loop over 'i' cannot iterate 'b', which is not an array"),
        ],
    )
    def test_a_refused_loop_declares_its_variable_first_when_it_has_a_body(self, loop, body, declared, error,
                                                                           message):
        with vexa.program() as caller_program:
            with pytest.raises(error) as raised:
                generate("bit b;" + loop + body)
        assert str(raised.value) == message
        assert str(caller_program) == declared

    def test_a_loop_that_failed_leaves_its_names_free(self, visitor):
        # The names a loop protects are released however its body ends, for this visitor.
        visitor.visit(resolved("int n; bit m;").ast)
        with pytest.raises(UndeclaredVariableReferenceException):
            visitor.visit(resolved("for int i in [0:n] { m = nowhere; }").ast)
        visitor.visit(resolved("n = 2;").ast)
        assert str(visitor.caller_program).endswith("    pass\nassign(v1, 2)\n")

    @pytest.mark.parametrize("body", [[ast.QuantumBarrier([])], []], ids=["with-a-body", "without-a-body"])
    def test_set_of_another_kind_is_refused(self, visitor, body):
        loop = ast.ForInLoop(ast.IntType(), ast.Identifier("i"), ast.IntegerLiteral(3), body)
        with pytest.raises(TypeError) as raised:
            visitor.visit(loop)
        assert str(raised.value) == (
            "Type of set declaration - <class 'openqasm3.ast.IntegerLiteral'> is not supported"
        )

    @pytest.mark.parametrize("body", [[ast.QuantumBarrier([])], []], ids=["with-a-body", "without-a-body"])
    def test_loop_variable_must_be_a_scalar(self, visitor, body):
        loop = ast.ForInLoop(ast.BitType(ast.IntegerLiteral(2)), ast.Identifier("i"),
                             ast.DiscreteSet([ast.IntegerLiteral(1)]), body)
        with pytest.raises(AssertionError):
            visitor.visit(loop)


class TestSwitch:
    @pytest.mark.parametrize(
        "statement, expected",
        [
            ("switch (x) { case 1, 2 { h $0; } case 3 { } default { } }",
             "switch v1 unsafe=False:\n    case 1:\n        align('h', '0')\n    case 2:\n"
             "        align('h', '0')\n    case 3:\n        pass\n    default:\n        pass\n"),
            ("switch (x) { case 1 { h $0; } case arr[0] { x = 2; } }",
             "switch v1 unsafe=True:\n    case 1:\n        align('h', '0')\n    case v3[0]:\n"
             "        assign(v1, 2)\n"),
            ("switch (x + 1) { case 1 { } case 2 { h $0; } }",
             "switch (v1 + 1) unsafe=False:\n    case 1:\n        pass\n    case 2:\n"
             "        align('h', '0')\n"),
            ("switch (x) { default { h $0; } }", "switch v1 unsafe=False:\n    default:\n        align('h', '0')\n"),
            ("switch (x) { case 1 { switch (x) { case 2 { bit n; n = b; } } } }",
             "v4 = declare(bool, False)\nswitch v1 unsafe=True:\n    case 1:\n        switch v1 unsafe=True:\n"
             "            case 2:\n                assign(v4, False)\n                assign(v4, v2)\n"),
        ],
    )
    def test_switches(self, statement, expected):
        assert flow_text(statement) == expected

    def test_switch_without_cases_or_default_is_unsafe_and_empty(self, visitor):
        visitor.visit(resolved("int x;").ast)
        visitor.visit(ast.SwitchStatement(ast.Identifier("x"), [], None))
        assert str(visitor.caller_program) == "v1 = declare(int, 0)\nswitch v1 unsafe=True:\n    pass\n"

    def test_labels_of_a_case_are_translated_before_its_blocks_open(self):
        with vexa.program() as caller_program:
            with pytest.raises(UndeclaredVariableReferenceException):
                generate("int x; switch (x) { case 1 { h $0; } case 2, nope { h $2; } }")
        assert str(caller_program) == (
            "v1 = declare(int, 0)\nswitch v1 unsafe=True:\n    case 1:\n        align('h', '0')\n"
        )


DEEP_PROGRAM = """
import sys
from openqasm3 import ast
from orvane.configurations.rigsheet import Rigsheet
from orvane.passes.code_generation.emitcraft import CodeGeneration
from orvane.programs import OpenQasmProgram

def nest(node):
    if "{kind}" == "compound":
        return ast.CompoundStatement([node])
    if "{kind}" == "branch":
        return ast.BranchingStatement(ast.BooleanLiteral(True), [node], [])
    return ast.WhileLoop(ast.BooleanLiteral(True), [node])

node = ast.QuantumBarrier([])
for _ in range(200_000):
    node = nest(node)
sys.setrecursionlimit({limit})
step = CodeGeneration(Rigsheet({{"barrier": lambda *qubits: None}}, {{}}))
try:
    step(OpenQasmProgram(ast.Program([node])))
except RecursionError:
    print("RecursionError")
"""


@pytest.mark.parametrize("kind", ["compound", "branch", "while"])
@pytest.mark.parametrize("limit", [1000, 10**6])
def test_deeply_nested_blocks_raise_recursion_error(kind, limit):
    code, last_line, errors = run_child(DEEP_PROGRAM.format(kind=kind, limit=limit), timeout=300)
    assert (code, last_line) == (0, "RecursionError"), errors[-2000:]


DEEP_DELAY = """
import sys
from openqasm3 import ast
from orvane.configurations.rigsheet import Rigsheet
from orvane.passes.code_generation.emitcraft import CodeGeneration
from orvane.passes.code_generation.feedswap import VexaDeclaration
from orvane.programs import OpenQasmProgram

# x * 1ns + 1ns + 1ns + ...: a duration that reads a variable, nested far deeper than the limit.
duration = ast.BinaryExpression(ast.BinaryOperator["*"], ast.Identifier("x"),
                                ast.DurationLiteral(1.0, ast.TimeUnit.ns))
for _ in range(200_000):
    duration = ast.BinaryExpression(ast.BinaryOperator["+"], duration,
                                    ast.DurationLiteral(1.0, ast.TimeUnit.ns))
declaration = VexaDeclaration("x", ast.IntType())
delay = ast.DelayInstruction(duration, [])
sys.setrecursionlimit({limit})
step = CodeGeneration(Rigsheet({{"delay": lambda cycles, *qubits: None}}, {{}}))
try:
    step(OpenQasmProgram(ast.Program([declaration, delay])))
except RecursionError:
    print("RecursionError")
"""


@pytest.mark.parametrize("limit", [1000, 10**6])
def test_a_deep_delay_duration_raises_recursion_error(limit):
    code, last_line, errors = run_child(DEEP_DELAY.format(limit=limit), timeout=300)
    assert (code, last_line) == (0, "RecursionError"), errors[-2000:]


@pytest.mark.parametrize(
    "function, signature",
    [
        (CodeGenerationVisitor.__init__, "(self, rigsheet, program, inputs, _is_inside_scope)"),
        (CodeGenerationVisitor.run_operation, "(self, name, qubits, *params)"),
        (CodeGenerationVisitor.get_qubit_indices, "(qubits)"),
        (CodeGenerationVisitor._run_block_in_context,
         "(self, context_creator, block, *context_creator_args)"),
        (CodeGenerationVisitor._assign_to_target, "(self, target, value)"),
        (CodeGeneration.__init__, "(self, rigsheet, inputs=None)"),
        (_align_if_needed, "(*elements)"),
    ],
)
def test_signatures(function, signature):
    assert str(inspect.signature(function)) == signature
