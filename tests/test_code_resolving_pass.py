"""The code-resolving pass: its steps, their order, and a whole program through it."""
import pytest
from openqasm3 import ast, dumps
from openqasm3.parser import parse

from orvane.compiler import CompilationException, Compiler
from orvane.configurations.runcharter import Runcharter
from orvane.passes.code_resolving import CodeResolvingPass
from orvane.passes.code_resolving.foldwork import Foldwork
from orvane.passes.code_resolving.solidifier import Solidifier
from orvane.passes.code_resolving.storetidy import ClassicalStoretidy
from orvane.passes.code_resolving.unfurler import GateSignature, Unfurler
from orvane.passes.stagework import Stagework
from orvane.programs import OpenQasmProgram
from recording_rig import recording_rigsheet

BUILT_IN = {GateSignature("rx"), GateSignature("h"), GateSignature("s")}


def test_pass_holds_its_steps_in_order():
    gates = set(BUILT_IN)
    runcharter = Runcharter()
    resolving = CodeResolvingPass(runcharter, gates)
    assert isinstance(resolving, Stagework) and resolving.name == "CodeResolvingPass"
    assert resolving._runcharter is runcharter
    kinds = [type(step) for step in resolving.steps]
    assert kinds == [Unfurler, Solidifier, ClassicalStoretidy, Foldwork]
    assert resolving.steps[0].built_in_gates is gates


def test_pass_refuses_built_in_gates_that_are_not_a_set():
    with pytest.raises(TypeError, match="Argument 'built_in_gates' has incorrect type"):
        CodeResolvingPass(Runcharter(), frozenset(BUILT_IN))


def test_program_comes_out_without_definitions_constants_or_compound_assignments():
    tree = parse("""
        const int n = 2;
        qubit[n] q;
        int count = 0;
        gate turn(t) a { rx(t * n) a; h a; }
        turn(pi) q[0];
        count += n;
        switch (count) { case n { const int m = 3; turn(m) q[1]; count *= m; } }
    """)
    # Every step runs, even when every optimization is skipped.
    result = CodeResolvingPass(Runcharter(optimizations_to_skip="all"), set(BUILT_IN))(OpenQasmProgram(tree))
    assert isinstance(result, OpenQasmProgram) and result.ast is tree
    statements = [line.strip() for line in dumps(tree).strip().splitlines()]
    assert statements == [
        "qubit[2] q;",
        "int count = 0;",
        "rx(float(3.141592653589793) * 2) q[0];",
        "h q[0];",
        "count = count + 2;",
        "switch (count) {",
        "case 2 {",
        "rx(float(3) * 2) q[1];",
        "h q[1];",
        "count = count * 3;",
        "}",
        "}",
    ]


def test_constant_sizes_reach_generation_as_literals():
    tree = parse("""
        const int n = 2 * 2;
        const float half = pi / 2;
        qubit[n + 1] q;
        array[int[8], n] a;
        float x = half;
        int i = 3; i **= 2;
    """)
    CodeResolvingPass(Runcharter(), set(BUILT_IN))(OpenQasmProgram(tree))
    assert [line.strip() for line in dumps(tree).strip().splitlines()] == [
        "qubit[5] q;", "array[int[8], 4] a;", "float x = 1.5707963267948966;", "int i = 3;", "i = i ** 2;"]


def test_modifier_in_a_case_block_does_not_escape():
    program = OpenQasmProgram(parse("qubit q; int i; switch (i) { case 0 { inv @ s q; } }"))
    with pytest.raises(NotImplementedError, match="^Modifiers are not yet implemented$"):
        CodeResolvingPass(Runcharter(), set(BUILT_IN))(program)


def test_formal_named_like_a_constant_is_bound_to_the_call_first():
    tree = parse("qubit q; gate g(pi) a { rx(pi) a; } g(0.5) q;")
    CodeResolvingPass(Runcharter(), set(BUILT_IN))(OpenQasmProgram(tree))
    assert tree.statements[1].arguments == [ast.FloatLiteral(0.5)]


# --- Whole programs through the compiler -----------------------------------------------------


def recorded(source):
    """The operations and assignments of the compiled program, without element alignments."""
    program = str(Compiler(recording_rigsheet()).compile(source).result_program.dsl_program)
    return [line for line in program.splitlines()
            if line.startswith("assign(") or (line.startswith("align('") and "." not in line.split("'")[1])]


@pytest.mark.parametrize(
    "source, expected",
    [
        ("const float k = 4; rx(k / 8) q;", ["align('rx', '0.5', '0')"]),
        ("const float[64] k = true; rx(k / 8) q;", ["align('rx', '0.125', '0')"]),
        ("const float k = -4; rx(k / 8) q;", ["align('rx', '-0.5', '0')"]),
        ("const int k = 4; rx(k / 8) q;", ["align('rx', '0', '0')"]),
        # The float constant takes a float of its own; the integer constant stays integer.
        ("const int n = 4; const float k = n; rx(k / 8) q; rx(n / 8) q;",
         ["align('rx', '0.5', '0')", "align('rx', '0', '0')"]),
    ],
)
def test_a_constant_keeps_its_declared_type(source, expected):
    assert recorded("qubit q; " + source) == expected


@pytest.mark.parametrize(
    "source, expected",
    [
        ("const int n = 2; qubit[n] q; cz q[n - 1], q[0];", ["align('cz', '1', '0')"]),
        ("qubit[4] q; h q[1 + 2];", ["align('h', '3')"]),
        ("const int n = 2; qubit[4] q; bit[4] b; b[n + 1] = measure q[n];",
         ["align('measure', '2')", "assign(v1[3], v2)"]),
        ("const int n = 2; qubit[4] q; bit[4] b; measure q[n] -> b[n - 2];",
         ["align('measure', '2')", "assign(v1[0], v2)"]),
        ("const int k = 1; array[int[8], 4] a; a[2 * k] = 1;", ["assign(v1[2], 1)"]),
    ],
)
def test_constants_and_constant_expressions_in_index_brackets(source, expected):
    assert recorded(source) == expected


@pytest.mark.parametrize(
    "source",
    ["qubit[2] q; for int i in [0:1] { h q[i]; }", "input int i; qubit[2] q; h q[i];"],
)
def test_a_runtime_qubit_index_is_still_refused(source):
    with pytest.raises(CompilationException) as caught:
        Compiler(recording_rigsheet()).compile(source)
    cause = caught.value.__cause__
    assert type(cause) is AssertionError and str(cause) == "Only explicit qubit pointers are supported"
