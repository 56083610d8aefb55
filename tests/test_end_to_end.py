"""Whole programs through the compiler, compared by the whole generated program text."""
import subprocess
import sys
import textwrap
import threading
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path

import pytest
from stravo import vexa

from orvane.compiler import CompilationException, Compiler
from recording_rig import recording_rigsheet
from vexa_runner import run

EXAMPLES = Path(__file__).resolve().parent.parent / "examples"


def program_text(text):
    return textwrap.dedent(text).lstrip("\n")


def compile_text(source, **options):
    return str(Compiler(recording_rigsheet()).compile(source, **options).result_program.dsl_program)


@pytest.fixture
def example_rigsheet(monkeypatch):
    monkeypatch.syspath_prepend(str(EXAMPLES))
    from hardware import RIGSHEET

    return RIGSHEET


EXAMPLE_OUTPUT = program_text(
    """
    // inputs: shots; outputs: outcome, excited
    v1 = declare_input_stream(int, 'shots', 0)
    advance_input_stream(v1)
    s1 = declare_stream()
    v2 = declare(bool, [False, False])
    s2 = declare_stream()
    v3 = declare(int, 0)
    v4 = declare(int, 0)
    v5 = declare(fixed, 0.0)
    assign(v3, 0)
    v6 = declare(int, 0)
    v7 = declare(int, 0)
    for v6 = 0; (v6 <= 3); v6 = (v6 + 1):
        assign(v4, v6)
        assign(v5, (v6 * 1.5707963267948966))
        for v7 = 1; (v7 <= v1); v7 = (v7 + 1):
            align('c01.z', 'q0.ro', 'q0.xy')
            v8 = declare(fixed)
            v9 = declare(bool)
            align('play readout on q0.ro')
            assign(v9, (v8 > 0.0012))
            if v9:
                align('play x180 on q0.xy')
            align('c01.z', 'q0.ro', 'q0.xy')
            align('c01.z', 'q1.ro', 'q1.xy')
            v10 = declare(fixed)
            v11 = declare(bool)
            align('play readout on q1.ro')
            assign(v11, (v10 > 0.0012))
            if v11:
                align('play x180 on q1.xy')
            align('c01.z', 'q1.ro', 'q1.xy')
            align('c01.z', 'q0.ro', 'q0.xy')
            align('frame_rotation -0.0 on q0.xy')
            align('c01.z', 'q0.ro', 'q0.xy')
            align('c01.z', 'q0.ro', 'q0.xy')
            align('play x180 * 0.5 on q0.xy')
            align('c01.z', 'q0.ro', 'q0.xy')
            align('c01.z', 'q0.ro', 'q0.xy')
            align('frame_rotation 0.0 on q0.xy')
            align('c01.z', 'q0.ro', 'q0.xy')
            align('c01.z', 'q1.ro', 'q1.xy')
            align('frame_rotation 1.5707963267948966 on q1.xy')
            align('c01.z', 'q1.ro', 'q1.xy')
            align('c01.z', 'q1.ro', 'q1.xy')
            align('play x90 on q1.xy')
            align('c01.z', 'q1.ro', 'q1.xy')
            align('c01.z', 'q1.ro', 'q1.xy')
            align('frame_rotation 1.5707963267948966 on q1.xy')
            align('c01.z', 'q1.ro', 'q1.xy')
            align('c01.z', 'q0.ro', 'q0.xy', 'q1.ro', 'q1.xy')
            align('play cz_flux on c01.z')
            align('c01.z', 'q0.ro', 'q0.xy', 'q1.ro', 'q1.xy')
            align('c01.z', 'q1.ro', 'q1.xy')
            align('frame_rotation 1.5707963267948966 on q1.xy')
            align('c01.z', 'q1.ro', 'q1.xy')
            align('c01.z', 'q1.ro', 'q1.xy')
            align('play x90 on q1.xy')
            align('c01.z', 'q1.ro', 'q1.xy')
            align('c01.z', 'q1.ro', 'q1.xy')
            align('frame_rotation 1.5707963267948966 on q1.xy')
            align('c01.z', 'q1.ro', 'q1.xy')
            align('c01.z', 'q0.ro', 'q0.xy')
            align('frame_rotation (-v5) on q0.xy')
            align('c01.z', 'q0.ro', 'q0.xy')
            align('c01.z', 'q0.ro', 'q0.xy')
            align('play x180 * 0.5 on q0.xy')
            align('c01.z', 'q0.ro', 'q0.xy')
            align('c01.z', 'q0.ro', 'q0.xy')
            align('frame_rotation v5 on q0.xy')
            align('c01.z', 'q0.ro', 'q0.xy')
            align('c01.z', 'q0.ro', 'q0.xy')
            v12 = declare(fixed)
            v13 = declare(bool)
            align('play readout on q0.ro')
            assign(v13, (v12 > 0.0012))
            align('c01.z', 'q0.ro', 'q0.xy')
            assign(v2[0], v13)
            align('c01.z', 'q1.ro', 'q1.xy')
            v14 = declare(fixed)
            v15 = declare(bool)
            align('play readout on q1.ro')
            assign(v15, (v14 > 0.0012))
            align('c01.z', 'q1.ro', 'q1.xy')
            assign(v2[1], v15)
            if (v2[0] | v2[1]):
                assign(v3, (v3 + 1))
    switch v4 unsafe=False:
        case 0:
            align('q2.ro', 'q2.xy')
            align('play x180 on q2.xy')
            align('q2.ro', 'q2.xy')
        case 2:
            align('q2.ro', 'q2.xy')
            align('play x180 on q2.xy')
            align('q2.ro', 'q2.xy')
        case 1:
            align('q2.ro', 'q2.xy')
            align('play x90 on q2.xy')
            align('q2.ro', 'q2.xy')
        default:
            align('q2.ro', 'q2.xy')
            align('wait 25 on q2.xy')
            align('q2.ro', 'q2.xy')
    v16 = declare(int)
    for v16 = 0; (v16 < 2); v16 = (v16 + 1):
        save(v2[v16], s1)
    save(v3, s2)
    stream_processing:
        s1.save_all('outcome')
        s2.save_all('excited')
    """
)


def test_the_example_program(example_rigsheet):
    source = (EXAMPLES / "program.qasm").read_text()
    program = Compiler(example_rigsheet, "example").compile(source, "ramsey").result_program
    assert (program.inputs, program.outputs) == (["shots"], ["outcome", "excited"])
    header = "// inputs: shots; outputs: outcome, excited\n"
    assert header + str(program.dsl_program) == EXAMPLE_OUTPUT


def test_the_example_compiled_in_several_threads_at_once_gives_the_single_thread_programs(
    example_rigsheet,
):
    source = (EXAMPLES / "program.qasm").read_text()
    compiler = Compiler(example_rigsheet, "example")
    variants = [None, {"shots": 10}]
    start = threading.Barrier(8)

    def compile_text_of(inputs):
        return str(compiler.compile(source, inputs=inputs).result_program.dsl_program)

    def compile_all(_):
        start.wait(10)
        return [compile_text_of(inputs) for inputs in variants * 3]

    alone = [compile_text_of(inputs) for inputs in variants * 3]
    with ThreadPoolExecutor(8) as pool:
        together = list(pool.map(compile_all, range(8)))
    assert together == [alone] * 8 and alone[0] != alone[1]


def test_the_example_script_prints_the_program():
    """The README's main job: the script, run as a user runs it, prints the program."""
    run = subprocess.run([sys.executable, str(EXAMPLES / "compile_example.py")], capture_output=True,
                         text=True, timeout=300)
    assert run.returncode == 0, run.stderr[-3000:]
    # An editable install may report a rebuild before the script's own output.
    assert run.stdout.endswith(EXAMPLE_OUTPUT)


def test_program_without_inputs_or_outputs_saves_every_variable():
    source = """
    OPENQASM 3.0;
    gate flip(theta) a, b { rx(theta) a; cz a, b; rx(-theta) b; }
    qubit[2] q;
    qubit r;
    bit[2] c;
    int n = 0;
    const int reps = 2;
    for int i in [0:reps] { flip(0.25 * i) q[0], q[1]; n += i; }
    c[0] = measure q[1];
    if (c[0]) { reset r; } else { h $1; }
    while (n > 1) { n -= 2; }
    """
    assert compile_text(source) == program_text(
        """
        s1 = declare_stream()
        v1 = declare(bool, [False, False])
        s2 = declare_stream()
        v2 = declare(int, 0)
        assign(v2, 0)
        v3 = declare(int, 0)
        for v3 = 0; (v3 <= 2); v3 = (v3 + 1):
            align('rx', '(0.25 * v3)', '0')
            align('q0.xy', 'q2.xy')
            align('cz', '0', '2')
            align('q0.xy', 'q2.xy')
            align('rx', '(-(0.25 * v3))', '2')
            assign(v2, (v2 + v3))
        v4 = declare(bool, False)
        align('measure', '2')
        assign(v1[0], v4)
        if v1[0]:
            align('reset', '3')
        else:
            align('q1.ro', 'q1.xy')
            align('h $1')
            align('q1.ro', 'q1.xy')
        while (v2 > 1):
            assign(v2, (v2 - 2))
        v5 = declare(int)
        for v5 = 0; (v5 < 2); v5 = (v5 + 1):
            save(v1[v5], s1)
        save(v2, s2)
        stream_processing:
            s1.save_all('c')
            s2.save_all('n')
        """
    )


def test_supplied_inputs_are_assigned_instead_of_read_from_streams():
    source = """
    input int n; input bool go; output int m; qubit q;
    if (go) { m = n * 2; rx(n) q; }
    """
    assert compile_text(source, inputs={"n": 3, "go": True}) == program_text(
        """
        v1 = declare(int, 0)
        assign(v1, 3)
        v2 = declare(bool, False)
        assign(v2, True)
        s1 = declare_stream()
        v3 = declare(int, 0)
        if v2:
            assign(v3, (v1 * 2))
            align('rx', 'v1', '0')
        save(v3, s1)
        stream_processing:
            s1.save_all('m')
        """
    )


def test_inside_the_callers_scope_statements_are_appended_and_nothing_is_saved():
    compiler = Compiler(recording_rigsheet())
    with vexa.program() as caller_program:
        vexa.declare(int, value=7)
        result = compiler.compile("input int n; output int m; m = n + 1;", inputs={"n": 4})
        assert result.result_program._program is None
    assert result.result_program.outputs == ["m"]
    assert str(caller_program) == program_text(
        """
        v1 = declare(int, 7)
        v2 = declare(int, 0)
        assign(v2, 4)
        v3 = declare(int, 0)
        assign(v3, (v2 + 1))
        """
    )


@pytest.mark.parametrize(
    "source, failed_pass, cause",
    [
        ("", "ParsingPass", "EmptySourceException"),
        ("OPENQASM 2.0; qubit q;", "ParsingPass", "UnsupportedOpenQASMVersionException"),
        ("int a; a = b;", "ParsingPass", "UnresolvableIdentifierException"),
        ("qubit q; x q;", "CodeResolvingPass", "SignatureNotFoundException"),
        ("gate g(a) x { h x; } qubit q; g q;", "CodeResolvingPass", "ArgumentsMismatchException"),
        ("qubit[9] q;", "Vexa1GenerationPass", "TooManyRequiredQubitsException"),
        ("qubit q; int k = 5; rx(k % 2) q;", "Vexa1GenerationPass", "NotImplementedError"),
    ],
)
def test_a_failing_pass_reaches_the_caller_as_compilation_exception(source, failed_pass, cause):
    with pytest.raises(CompilationException) as caught:
        Compiler(recording_rigsheet()).compile(source)
    assert str(caught.value) == f'Pass "{failed_pass}" failed.'
    assert type(caught.value.__cause__).__name__ == cause


def test_a_missing_input_inside_the_callers_scope_fails_the_generation_pass():
    with vexa.program():
        with pytest.raises(CompilationException) as caught:
            Compiler(recording_rigsheet()).compile("input int n; output int m; m = n;")
    assert str(caught.value) == 'Pass "Vexa1GenerationPass" failed.'
    assert str(caught.value.__cause__) == "The input n was not provided to the compiler"


# What runs after the compiler is built and before the deep compilation.
LOWERED_STACK = """
compiler.compile("qubit q; h q;")
soft, hard = resource.getrlimit(resource.RLIMIT_STACK)
resource.setrlimit(resource.RLIMIT_STACK, (2 << 20, hard))
"""


@pytest.mark.parametrize(
    "terms, before",
    [(20_000, ""), (30_000, LOWERED_STACK)],
    ids=["raised-limit", "stack-limit-lowered-after-a-compilation"],
)
def test_deep_expression_at_a_raised_recursion_limit_fails_cleanly(run_isolated, terms, before):
    """A long sum at a raised limit: the passes report RecursionError as a failed pass instead of
    overflowing the C stack, also when the program lowered the stack limit after an earlier
    compilation (the limit is read again when a compilation runs). The tree is built by hand and
    handed over in place of the parser's, since how deep the parser itself gets depends on the
    interpreter."""
    run_isolated(
        f"""
import resource, sys
import openqasm3.parser
from openqasm3 import ast

source = "int a; a = a + a;"
tree = openqasm3.parser.parse(source)
assignment = tree.statements[1]
term = assignment.rvalue.rhs
for _ in range({terms}):
    assignment.rvalue = ast.BinaryExpression(assignment.rvalue.op, assignment.rvalue, term)
parse = openqasm3.parser.parse
openqasm3.parser.parse = lambda text: tree if text == source else parse(text)

sys.path.insert(0, {str(Path(__file__).parent)!r})
from orvane.compiler import CompilationException, Compiler
from recording_rig import recording_rigsheet
compiler = Compiler(recording_rigsheet())
{before}
sys.setrecursionlimit(1_000_000)
try:
    compiler.compile(source)
    print("compiled")
except CompilationException as error:
    print(type(error.__cause__).__name__)
""",
        expect="RecursionError",
    )


def test_the_benchmark_programs_compile(monkeypatch):
    """The generated programs of the compile benchmark go through the whole compiler."""
    monkeypatch.syspath_prepend(str(EXAMPLES.parent / "benchmarks"))
    from bench_compile import rigsheet
    from generated import program

    result = Compiler(rigsheet()).compile(program(100))
    assert result.result_program.outputs == ["total"]
    text = str(result.result_program.dsl_program)
    assert text.count("while ") == text.count("if ") == (100 - 9) // 8


@pytest.mark.parametrize(
    "inputs, streams, saved_r",
    [({"a": 2}, None, [3]), (None, {"a": [5]}, [6]), ({"aa": 2}, {"a": [5]}, [6])],
    ids=["input-given-as-a-value", "input-read-from-its-stream", "key-naming-no-variable-ignored"],
)
def test_a_program_with_inputs_and_no_output_saves_every_variable(inputs, streams, saved_r):
    ran = run("OPENQASM 3.0; qubit q; input int a; int r = a + 1; bit c; c = measure q;",
              inputs=inputs, streams=streams, measurements=[True])
    assert ran.results == {"r": saved_r, "c": [True]}
    assert list(ran.program.inputs) == ["a"] and list(ran.program.outputs) == ["r", "c"]


def test_a_program_that_declares_an_output_saves_only_its_outputs():
    ran = run("OPENQASM 3.0; input int a; output int r; int t = a * 2; r = t + 1;", inputs={"a": 2})
    assert ran.results == {"r": [5]}


@pytest.mark.parametrize(
    "source, measurements, operations, results",
    [
        # A measurement and a branch on it: the correction runs only for a 1.
        ("qubit[2] q; bit c; h q[0]; c = measure q[0]; if (c == 1) { x q[1]; }", [False],
         [("h", 0), ("measure", 0)], {"c": [False]}),
        ("qubit[2] q; bit c; h q[0]; c = measure q[0]; if (c == 1) { x q[1]; }", [True],
         [("h", 0), ("measure", 0), ("x", 1)], {"c": [True]}),
        # Active reset by hand: measure, flip when 1, wait 1.2 us (300 cycles).
        ("qubit q; bit c = measure q; if (c) { x q; } delay[1.2us] q;", [True],
         [("measure", 0), ("x", 0), ("delay", 300, 0)], {"c": [True]}),
        # Counting ones over three shots.
        ("qubit q; int ones = 0; for int i in [1:3] { bit c = measure q; if (c) { ones += 1; } }",
         [True, False, True], [("measure", 0)] * 3, {"ones": [2], "c": [True]}),
        # A Ramsey sweep in 0.1 us steps: 25, 50, 75 cycles between the two pulses.
        ("qubit q; bit c; for int i in [1:3] { h q; delay[i * 0.1us] q; h q; c = measure q; }",
         [False] * 3,
         [op for k in (25, 50, 75) for op in (("h", 0), ("delay", k, 0), ("h", 0), ("measure", 0))],
         {"c": [False]}),
        # A rotation by a decimal angle, and a wait of 0.3 us.
        ("qubit q; rx(0.1) q; delay[0.3us] q; rx(-0.1) q;", [],
         [("rx", 0.1, 0), ("delay", 75, 0), ("rx", -0.1, 0)], {}),
        # A wait kept in clock cycles: 2 * 50 ns + 10 ns is 110 ns, 27 whole cycles.
        ("qubit q; int wait = 2 * 50ns + 10ns; delay[wait * 4ns] q;", [],
         [("delay", 27, 0)], {"wait": [27]}),
        # A sweep that keeps its wait: 10, 20 and 30 ns are 2, 5 and 7 whole cycles.
        ("qubit q; int t; for int i in [1:3] { t = i * 10ns; delay[t * 4ns] q; }", [],
         [("delay", 2, 0), ("delay", 5, 0), ("delay", 7, 0)], {"t": [7]}),
    ],
)
def test_the_programs_a_user_writes_first_do_what_they_say(source, measurements, operations, results):
    ran = run("OPENQASM 3.0; " + source, measurements=measurements)
    assert ran.operations == operations
    assert ran.results == results


@pytest.mark.parametrize(
    "source, inputs, measurements, results",
    [
        # a block that does not run leaves its variable at its type's zero
        ("qubit q; bit c = measure q; if (c) { int k = 1; x q; }", None, [False], {"k": [0], "c": [False]}),
        ("qubit q; bit c = measure q; if (c) { int k = 1; x q; }", None, [True], {"k": [1], "c": [True]}),
        ("qubit q; bit c = measure q; if (c) { } else { float f = 1.5; }", None, [True],
         {"f": [0.0], "c": [True]}),
        ("qubit q; bit c = measure q; if (c) { } else { float f = 1.5; }", None, [False],
         {"f": [1.5], "c": [False]}),
        # each run of a loop body starts the variable again; the last run's value is returned
        ("for int i in [0:2] { int z; z = z + 1; }", None, [], {"z": [1]}),
        ("int n = 0; while (n < 3) { int w = n * 10; n += 1; }", None, [], {"w": [20], "n": [3]}),
        ("for int i in [0:1] { bit[2] a; a[i] = 1; }", None, [], {"a": [False, True]}),
        ("for int i in [0:1] { bit[100] r; r[i] = 1; }", None, [],
         {"r": [False, True] + [False] * 98}),
        # nested blocks, a box inside a block, the default block of a switch
        ("int n = 2; while (n > 0) { n -= 1; if (n == 0) { box { bool b = true; } } }", None, [],
         {"b": [True], "n": [0]}),
        ("int n = 1; switch (n) { case 0 { } default { bit[3] g = 5; } }", None, [],
         {"g": [True, False, True], "n": [1]}),
        ("int n = 0; switch (n) { case 0 { } default { bit[3] g = 5; } }", None, [],
         {"g": [False, False, False], "n": [0]}),
        # a variable of a case block is not returned
        ("int n = 0; switch (n) { case 0 { int k = 2; } }", None, [], {"n": [0]}),
        # a program with inputs and no output
        ("input int n; if (n > 0) { int y = n * 2; }", {"n": 3}, [], {"y": [6]}),
        ("input int n; if (n > 0) { int y = n * 2; }", {"n": 0}, [], {"y": [0]}),
        # a value supplied for the variable is where each run of its block starts
        ("int n = 0; while (n < 2) { int k; k = k + 1; n += 1; }", {"k": 5}, [], {"k": [6], "n": [2]}),
    ],
)
def test_a_variable_declared_in_a_block_is_returned_with_its_last_value(source, inputs, measurements,
                                                                        results):
    ran = run("OPENQASM 3.0; " + source, inputs=inputs, measurements=measurements)
    assert ran.results == results


def test_a_variable_declared_in_a_block_is_declared_and_saved_at_the_top_of_the_program():
    """It is declared right before the statement whose block declares it, and that declaration
    gives it its initial value each time the block runs."""
    source = """
    qubit q;
    bit c = measure q;
    while (c) { for int i in [0:1] { int k = i; } c = measure q; }
    """
    assert compile_text(source) == program_text(
        """
        s1 = declare_stream()
        v1 = declare(bool, False)
        v2 = declare(bool, False)
        align('measure', '0')
        assign(v1, v2)
        v3 = declare(int, 0)
        s2 = declare_stream()
        v4 = declare(int, 0)
        while v1:
            for v3 = 0; (v3 <= 1); v3 = (v3 + 1):
                assign(v4, 0)
                assign(v4, v3)
            v5 = declare(bool, False)
            align('measure', '0')
            assign(v1, v5)
        save(v1, s1)
        save(v4, s2)
        stream_processing:
            s1.save_all('c')
            s2.save_all('k')
        """
    )


def test_a_name_of_a_block_is_one_variable_of_the_whole_program():
    """The program's names are one flat set, so a name declared in a block, a loop variable
    included, can be named after the block: it is the same variable."""
    ran = run("OPENQASM 3.0; output int o; output int p; qubit q; bit c = measure q;"
              "if (c) { int k = 4; for int i in [0:2] { x q; } } else { k = 5; }"
              "o = k; p = i;", measurements=[True])
    assert ran.results == {"o": [4], "p": [3]}
