"""The compiler: construction, one compilation's road through the three passes, its records, its
result records and how failures of the passes reach the caller."""
import dataclasses
import gc
import inspect
import logging
import pydoc
import re
import sys
import threading
import time
import uuid
from concurrent.futures import ThreadPoolExecutor
from datetime import datetime, timedelta
from pathlib import Path

import pytest
from openqasm3 import ast

import orvane.version
from orvane.compiler import (
    CompilationException,
    CompilationResult,
    Compiler,
    CompilerMetadata,
    Flags,
)
from orvane.configurations.rigsheet import Rigsheet
from orvane.configurations.runcharter import Runcharter
from orvane.passes.code_generation import Vexa1GenerationPass
from orvane.passes.code_resolving import CodeResolvingPass
from orvane.passes.code_resolving.unfurler import GateSignature
from orvane.passes.parsing import ParsingPass
from orvane.passes.stagework import Step
from orvane.programs import OpenQasmProgram, TextualProgram, Vexa1Program
from childrun import run_child
from recording_rig import mark, recording_rigsheet

LOGGER = "orvane.compiler"
UUID = r"[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}"
TIME = r"\d{4}-\d\d-\d\d \d\d:\d\d:\d\d(\.\d{6})?"
DURATION = r"\d+:\d\d:\d\d(\.\d{6})?"
PASSES = ("ParsingPass", "CodeResolvingPass", "Vexa1GenerationPass")
DEFAULT_FLAGS = {
    "max_inclusion_depth": 100,
    "optimizations_to_enforce": None,
    "optimizations_to_skip": None,
    "validations_to_skip": None,
    "optimization_level": 0,
}
SOURCE = "OPENQASM 3.0;\nqubit q;\nh q;\n"


@pytest.fixture
def records(log_records):
    """The compiler's records as (level, message), once the code under test ran."""
    return log_records(LOGGER)


def pass_records(*names):
    """Patterns of the start and end records of passes that returned."""
    patterns = []
    for name in names:
        patterns.append((logging.DEBUG, f"Running pass '{name}', started at {TIME}"))
        patterns.append((logging.DEBUG, f"Finished pass successfully '{name}', took {DURATION}"))
    return patterns


def assert_records(found, patterns):
    assert len(found) == len(patterns), found
    for (level, message), (expected_level, pattern) in zip(found, patterns):
        assert level == expected_level and re.fullmatch(pattern, message), message


class Renamed(Step):
    """A pass that records what it was given and returns `result` (or raises `error`)."""

    def __init__(self, name, result=None, error=None, seen=None):
        super().__init__(name)
        self.result, self.error, self.seen = result, error, seen

    def __call__(self, program):
        if self.seen is not None:
            self.seen.append(program)
        if self.error is not None:
            raise self.error
        return self.result if self.result is not None else program


# --- construction ---------------------------------------------------------------------


def test_construction_fields_metadata_and_record(records):
    rigsheet = recording_rigsheet()
    before = datetime.now()
    compiler = Compiler(rigsheet)
    assert compiler.name == "Compiler" and compiler._rigsheet is rigsheet
    assert isinstance(compiler.uuid, uuid.UUID) and compiler.uuid.version == 4
    assert before <= compiler.creation_time <= datetime.now() and compiler.creation_time.tzinfo is None
    assert compiler._metadata == CompilerMetadata(compiler.uuid, "Compiler", compiler.creation_time, rigsheet)
    assert compiler._metadata.rigsheet is rigsheet
    assert records() == [(logging.INFO, f"Compiler 'Compiler' initialized, with uuid {compiler.uuid}")]
    assert Compiler.version == orvane.version.__version__
    assert str(inspect.signature(Compiler)) == "(rigsheet, name='Compiler')"
    assert str(inspect.signature(Compiler.compile)) == (
        "(self, code, compilation_name='compilation', inputs=None, runcharter=None)"
    )


def test_arguments_by_name_and_a_derived_rigsheet():
    class OwnRigsheet(Rigsheet):
        pass

    rigsheet = OwnRigsheet({}, {0: ("q0.xy",)})
    compiler = Compiler(name="lab", rigsheet=rigsheet)
    assert compiler.name == "lab" and compiler._rigsheet is rigsheet


@pytest.mark.parametrize(
    "arguments, error",
    [
        (({},), "rigsheet should be an instance of Rigsheet, got <class 'dict'>"),
        ((None, "x"), "rigsheet should be an instance of Rigsheet, got <class 'NoneType'>"),
        # The name is refused before the hardware description is looked at.
        (({}, 5), "Argument 'name' has incorrect type (expected str, got int)"),
        (({}, None), "Argument 'name' has incorrect type (expected str, got NoneType)"),
    ],
)
def test_construction_refusals_write_nothing(records, arguments, error):
    with pytest.raises(TypeError) as caught:
        Compiler(*arguments)
    assert str(caught.value) == error
    assert records() == []


def test_name_of_a_text_subclass_is_refused():
    class Text(str):
        pass

    with pytest.raises(TypeError, match=r"^Argument 'name' has incorrect type \(expected str, got Text\)"):
        Compiler(recording_rigsheet(), Text("lab"))


# --- one compilation ------------------------------------------------------------------


def test_compilation_result_and_records(records):
    compiler = Compiler(recording_rigsheet(), "lab")
    before = datetime.now()
    result = compiler.compile(SOURCE)
    assert type(result) is CompilationResult
    assert result.compiler_metadata is compiler._metadata
    assert isinstance(result.uuid, uuid.UUID) and result.uuid.version == 4 and result.uuid != compiler.uuid
    assert result.name == "compilation"
    assert result.flags == DEFAULT_FLAGS and list(result.flags) == list(DEFAULT_FLAGS)
    assert before <= result.start_time and type(result.running_duration) is timedelta
    assert result.start_time + result.running_duration <= datetime.now()
    assert result.source_code is SOURCE
    assert type(result.result_program) is Vexa1Program
    assert str(result.result_program.dsl_program) == "align('h', '0')\n"
    assert result.version == Compiler.version
    assert_records(
        records(),
        [
            (logging.INFO, f"Compiler 'lab' initialized, with uuid {compiler.uuid}"),
            (logging.INFO, f"Compilation 'compilation' started, with uuid {result.uuid}"),
            *pass_records(*PASSES),
            (logging.INFO, "Compilation 'compilation' ended"),
        ],
    )


def test_start_time_is_read_after_the_start_record_and_the_duration_after_the_end(caplog):
    caplog.set_level(logging.DEBUG, logger=LOGGER)
    result = Compiler(recording_rigsheet()).compile(SOURCE, "timed")
    started, *_, ended = [r for r in caplog.records if r.name == LOGGER]
    assert datetime.fromtimestamp(started.created) <= result.start_time
    assert datetime.fromtimestamp(ended.created) <= result.start_time + result.running_duration
    first_pass = [r for r in caplog.records if r.getMessage().startswith("Running pass")][0]
    assert result.start_time <= datetime.fromtimestamp(first_pass.created)


def test_each_compilation_is_independent_and_keeps_the_compilers_metadata():
    compiler = Compiler(recording_rigsheet(), "lab")
    first = compiler.compile(SOURCE, "first")
    compiler.name = "renamed"
    second = compiler.compile(SOURCE, compilation_name="second")
    assert first.uuid != second.uuid
    assert first.compiler_metadata is second.compiler_metadata
    assert second.compiler_metadata.name == "lab"
    assert (first.name, second.name) == ("first", "second")
    assert first.result_program is not second.result_program


@pytest.mark.parametrize("falsy", [None, {}, 0, ""])
def test_a_configuration_that_tests_false_is_replaced_by_the_default(falsy):
    result = Compiler(recording_rigsheet()).compile(SOURCE, runcharter=falsy)
    assert result.flags == DEFAULT_FLAGS


def test_the_given_configuration_reaches_every_pass():
    runcharter = Runcharter(optimization_level=2)
    seen = []

    class Watching(Compiler):
        def _run_passes(self, program, passes):
            seen.extend(passes)
            return super()._run_passes(program, passes)

    result = Watching(recording_rigsheet()).compile(SOURCE, "c", None, runcharter)
    assert result.flags == {**DEFAULT_FLAGS, "optimization_level": 2}
    assert [type(p) for p in seen] == [ParsingPass, CodeResolvingPass, Vexa1GenerationPass]
    assert all(p._runcharter is runcharter for p in seen)


@pytest.mark.parametrize(
    "arguments, name",
    [((5,), "code"), ((5, 5), "code"), ((b"qubit q;",), "code"), (("qubit q;", None), "compilation_name")],
)
def test_compile_refuses_other_texts_before_anything_is_logged(records, arguments, name):
    compiler = Compiler(recording_rigsheet())
    with pytest.raises(TypeError, match=rf"^Argument '{name}' has incorrect type"):
        compiler.compile(*arguments)
    assert len(records()) == 1


def test_records_are_frozen_and_metadata_hashes_but_a_result_does_not():
    assert [f.name for f in dataclasses.fields(CompilerMetadata)] == [
        "uuid", "name", "creation_time", "rigsheet"
    ]
    assert [f.name for f in dataclasses.fields(CompilationResult)] == [
        "compiler_metadata", "uuid", "name", "flags", "start_time", "running_duration",
        "source_code", "result_program", "version",
    ]
    result = Compiler(recording_rigsheet()).compile(SOURCE)
    metadata = result.compiler_metadata
    assert {metadata: 1}[dataclasses.replace(metadata)] == 1
    with pytest.raises(dataclasses.FrozenInstanceError):
        metadata.name = "other"
    with pytest.raises(dataclasses.FrozenInstanceError):
        result.flags = {}
    with pytest.raises(TypeError, match="unhashable type: 'dict'"):
        hash(result)
    assert Flags == dict[str, __import__("typing").Any]
    assert issubclass(CompilationException, Exception) and CompilationException.__bases__ == (Exception,)


# --- the passes -----------------------------------------------------------------------


def test_built_in_gates_one_signature_per_operation_name():
    rigsheet = recording_rigsheet()
    gates = Compiler(rigsheet)._infer_built_in_gates()
    assert type(gates) is set
    # "h $1;" and "h q;" are two keys of one name.
    assert gates == {GateSignature(name) for name in
                     ("h", "rx", "cz", "measure", "reset", "barrier", "gphase", "delay", "play")}


def test_build_passes_gives_the_parsing_and_code_resolving_passes():
    runcharter = Runcharter()
    parsing, code_resolving = Compiler(recording_rigsheet())._build_passes(runcharter)
    assert type(parsing) is ParsingPass and type(code_resolving) is CodeResolvingPass
    assert parsing._runcharter is runcharter and code_resolving._runcharter is runcharter


def test_embed_builds_the_generation_pass_with_the_callers_inputs():
    seen = []

    class Watching(Compiler):
        def _run_passes(self, program, passes):
            seen.append(passes)
            return super()._run_passes(program, passes)

    rigsheet, inputs = recording_rigsheet(), {"n": 3}
    program = OpenQasmProgram(ast.Program(statements=[]))
    result = Watching(rigsheet)._embed(program, Runcharter(), inputs)
    assert type(result) is Vexa1Program
    (generation,) = seen[0]
    assert type(generation) is Vexa1GenerationPass
    code_generation = generation.steps[3]
    assert code_generation._rigsheet is rigsheet and code_generation._inputs is inputs


def test_run_passes_threads_the_program_and_logs_each_pass(records):
    compiler = Compiler(recording_rigsheet())
    given, middle, last = TextualProgram("a"), TextualProgram("b"), TextualProgram("c")
    seen = []
    result = compiler._run_passes(
        given, (Renamed("one", middle, seen=seen), Renamed("two", last, seen=seen))
    )
    assert result is last and seen == [given, middle]
    assert_records(records()[1:], pass_records("one", "two"))


def test_run_passes_with_no_pass_returns_the_program_itself(records):
    compiler = Compiler(recording_rigsheet())
    program = TextualProgram("x")
    assert compiler._run_passes(program, ()) is program
    assert len(records()) == 1


@pytest.mark.parametrize("passes", [[], None, type("Passes", (tuple,), {})()])
def test_run_passes_takes_exactly_a_tuple(passes):
    with pytest.raises(TypeError, match=r"^Argument 'passes' has incorrect type"):
        Compiler(recording_rigsheet())._run_passes(TextualProgram("x"), passes)


def test_a_failing_pass_becomes_a_compilation_exception_caused_by_its_error(records):
    error = ValueError("broken")
    passes = (Renamed("fine"), Renamed("broken", error=error), Renamed("never"))
    with pytest.raises(CompilationException) as caught:
        Compiler(recording_rigsheet())._run_passes(TextualProgram("x"), passes)
    assert str(caught.value) == 'Pass "broken" failed.' and caught.value.args == ('Pass "broken" failed.',)
    assert caught.value.__cause__ is error and caught.value.__context__ is error
    assert caught.value.__suppress_context__
    assert_records(
        records()[1:],
        [*pass_records("fine"), (logging.DEBUG, f"Running pass 'broken', started at {TIME}")],
    )


@pytest.mark.parametrize("signal", [KeyboardInterrupt, SystemExit])
def test_interrupts_and_exits_pass_through_unchanged(signal):
    raised = signal()
    with pytest.raises(signal) as caught:
        Compiler(recording_rigsheet())._run_passes(TextualProgram("x"), (Renamed("p", error=raised),))
    assert caught.value is raised


def test_a_pass_without_a_name_fails_before_it_is_called():
    called = []
    with pytest.raises(AttributeError):
        Compiler(recording_rigsheet())._run_passes(TextualProgram("x"), (called.append,))
    assert called == []


@pytest.mark.parametrize("stage", ["parsing", "generation"])
def test_a_result_of_the_wrong_kind_fails_the_assertion(records, stage):
    """A pass that returns the wrong program kind fails the compiler's assertion, without text."""

    class Faulty(Compiler):
        def _build_passes(self, runcharter):
            if stage == "parsing":
                return (Renamed("only", result=TextualProgram("not parsed")),)
            return (Renamed("only", result=OpenQasmProgram(ast.Program(statements=[]))),)

        def _embed(self, program, runcharter, inputs=None):
            return self._run_passes(program, (Renamed("generation", result=program),))

    with pytest.raises(AssertionError) as caught:
        Faulty(recording_rigsheet()).compile(SOURCE)
    assert caught.value.args == ()
    patterns = [(logging.INFO, "Compiler 'Compiler' initialized, with uuid " + UUID),
                (logging.INFO, f"Compilation 'compilation' started, with uuid {UUID}"),
                *pass_records("only")]
    if stage == "generation":
        patterns += pass_records("generation")
    assert_records(records(), patterns)


def test_a_failure_while_building_the_passes_arrives_unwrapped(records):
    error = LookupError("no catalogue")

    class Broken(Rigsheet):
        @property
        def quantum_deedbook(self):
            raise error

        @quantum_deedbook.setter
        def quantum_deedbook(self, value):
            pass

    compiler = Compiler(Broken({}, {0: ("q0.xy",)}))
    with pytest.raises(LookupError) as caught:
        compiler.compile(SOURCE)
    assert caught.value is error
    assert [message for _, message in records()][-1].startswith("Compilation 'compilation' started")


@pytest.mark.parametrize("enabled_before", [True, False])
def test_the_cyclic_collector_is_paused_during_a_compilation_and_restored(enabled_before):
    seen = []

    class Watching(Step):
        def __call__(self, program):
            seen.append(gc.isenabled())
            raise ValueError("broken")

    class Watched(Compiler):
        def _build_passes(self, runcharter):
            return (Watching(),)

    (gc.enable if enabled_before else gc.disable)()
    try:
        with pytest.raises(CompilationException):
            Watched(recording_rigsheet()).compile("qubit q;")
        assert seen == [False] and gc.isenabled() is enabled_before
        Compiler(recording_rigsheet()).compile("qubit q; reset q;")
        assert gc.isenabled() is enabled_before
    finally:
        gc.enable()


# --- running out of memory -----------------------------------------------------------

# A child compiles under a limit on its address space, HEADROOM bytes above what it holds
# once everything is loaded. With the limit lifted, it formats the errors the compilation
# raised (every text in the chain must build) and prints their MemoryError, or "compiled";
# then it goes on: it collects the failed compilation, tells whether a program scope was left
# open and compiles again. The program needs some tens of megabytes in two passes: gates that
# each call the previous one twice are expanded by the code resolving, and a register copied
# to another one is generated cell by cell; durations compared, divided and delayed, known now
# and at run time, go through the duration arithmetic on the way.
LIMITED_COMPILATION = """
import gc, io, resource, sys, traceback
sys.path.insert(0, TESTS)
from recording_rig import recording_rigsheet
from stravo.vexa._scope_management.scopes_manager import is_inside_scope
from orvane.compiler import Compiler

GATES = ["gate g0 a { h a; }"] + [f"gate g{i} a {{ g{i - 1} a; g{i - 1} a; }}" for i in range(1, 13)]
DURATIONS = ["int n = 3;", "const float F = 1.0;", "bool b = n * 0.3ns < 1ns;", "float r = (n * 1ns) / 0.7ns;",
             "delay[n * 0.7us] q;", "delay[5.6ns * 45 * F] q;", "for int i in [1:n] { delay[i * 0.7us / 3] q; }"]
PROGRAM = "\\n".join(["qubit q;", *GATES, "g12 q;", *DURATIONS, "bit[100000] f;", "bit[100000] h = f;"])

def address_space():
    with open("/proc/self/statm") as statm:
        return int(statm.read().split()[0]) * resource.getpagesize()

def memory_error(error):
    while error is not None and not isinstance(error, MemoryError):
        error = error.__cause__ or error.__context__
    return error

compiler = Compiler(recording_rigsheet())
compiler.compile("qubit q; h q;")
soft, hard = resource.getrlimit(resource.RLIMIT_AS)
resource.setrlimit(resource.RLIMIT_AS, (address_space() + HEADROOM, hard))
outcome = "compiled"
try:
    compiler.compile(PROGRAM)
except Exception as error:
    outcome = error
resource.setrlimit(resource.RLIMIT_AS, (soft, hard))
if outcome != "compiled":
    traceback.print_exception(outcome, file=io.StringIO())
    outcome = repr(memory_error(outcome))
gc.collect()
left_open = is_inside_scope()
compiler.compile("qubit q; h q;")
print(outcome + (" (a program scope was left open)" if left_open else ""))
"""


@pytest.mark.skipif(sys.platform != "linux",
                    reason="needs a limit on the address space, as Linux enforces it")
def test_running_out_of_memory_anywhere_in_a_compilation_gives_a_clean_memory_error():
    tests = str(Path(__file__).parent)
    outcomes = {}
    for megabytes in (*range(3, 62, 4), 256):
        code = f"TESTS = {tests!r}\nHEADROOM = {megabytes} << 20\n" + LIMITED_COMPILATION
        status, last_line, errors = run_child(code, timeout=60)
        assert status == 0, f"{megabytes} MB: {errors[-3000:]}"
        outcomes[megabytes] = last_line
    clean = {"compiled", "MemoryError()", "MemoryError('std::bad_alloc')"}
    assert set(outcomes.values()) <= clean, outcomes
    # The sweep reaches both ends: too little memory for the program, and enough.
    assert outcomes[3] != "compiled" and outcomes[256] == "compiled", outcomes


# The same child, with the limit only while the code-resolving pass runs: a program whose
# `n % 7` only folding computes (the generated program has no form of `%`). Folding that runs
# out of memory is no folding that does not apply: the compilation fails with the MemoryError,
# not with the refusal of the `%` left unfolded, and no warning says the optimization failed.
LIMITED_FOLDING = """
import logging, resource, sys
sys.path.insert(0, TESTS)
from recording_rig import recording_rigsheet
from orvane.compiler import Compiler

LINES = [f"r = r + n % 7 + {i};" for i in range(2000)]
PROGRAM = "\\n".join(["OPENQASM 3.0;", "qubit q;", "const int n = 10;", "int r;", *LINES])
warnings = []

class Kept(logging.Handler):
    def emit(self, record):
        warnings.append(record.getMessage())

logging.getLogger("orvane.passes.stagework").addHandler(Kept(logging.WARNING))

def address_space():
    with open("/proc/self/statm") as statm:
        return int(statm.read().split()[0]) * resource.getpagesize()

class ResolvingInLittleMemory(Compiler):
    def _run_passes(self, program, passes):
        if len(passes) != 2:
            return super()._run_passes(program, passes)
        parsed = super()._run_passes(program, passes[:1])
        soft, hard = resource.getrlimit(resource.RLIMIT_AS)
        resource.setrlimit(resource.RLIMIT_AS, (address_space() + HEADROOM, hard))
        try:
            return super()._run_passes(parsed, passes[1:])
        finally:
            resource.setrlimit(resource.RLIMIT_AS, (soft, hard))

compiler = ResolvingInLittleMemory(recording_rigsheet())
compiler.compile("qubit q; h q;")
try:
    compiler.compile(PROGRAM)
    outcome = "compiled"
except Exception as error:
    outcome = f"{error} {type(error.__cause__).__name__}"
print(outcome, warnings)
"""


@pytest.mark.skipif(sys.platform != "linux",
                    reason="needs a limit on the address space, as Linux enforces it")
def test_folding_that_runs_out_of_memory_fails_the_compilation_with_memory_error():
    tests = str(Path(__file__).parent)
    outcomes = {}
    for megabytes in (0, 0.5, 1, 8):
        code = f"TESTS = {tests!r}\nHEADROOM = int({megabytes} * (1 << 20))\n" + LIMITED_FOLDING
        status, last_line, errors = run_child(code, timeout=60)
        assert status == 0, f"{megabytes} MB: {errors[-3000:]}"
        outcomes[megabytes] = last_line
    failed = 'Pass "CodeResolvingPass" failed. MemoryError []'
    assert set(outcomes.values()) <= {failed, "compiled []"}, outcomes
    assert outcomes[0] == failed and outcomes[8] == "compiled []", outcomes


# --- the help a user reads first -----------------------------------------------------


@pytest.mark.parametrize(
    "entry",
    [Compiler, Compiler.compile, CompilationResult, CompilationException, Rigsheet, Runcharter,
     ParsingPass, CodeResolvingPass, Vexa1GenerationPass],
)
def test_the_entry_points_carry_help_of_their_own(entry):
    """Not inherited, and not a record's generated docstring, which only repeats its signature."""
    assert entry.__doc__ and not entry.__doc__.startswith(entry.__name__ + "(")


def test_help_of_the_compiler_shows_how_to_call_compile():
    shown = pydoc.render_doc(Compiler, renderer=pydoc.plaintext)
    assert "inputs: a mapping from variable name to value" in shown
    assert "raises CompilationException" in shown
    assert "result.result_program.dsl_program" in shown


# --- compilations from several threads -----------------------------------------------


def program_of(result):
    return str(result.result_program.dsl_program)


def waiting_rigsheet(inside, release, seen_collector=None):
    """The recording machine whose `h` marks itself, then waits until `release` is set."""

    def h(q):
        mark("h", q)
        if seen_collector is not None:
            seen_collector.append(gc.isenabled())
        inside.set()
        assert release.wait(10)

    return recording_rigsheet({"h q;": h})


def test_a_compilation_in_another_thread_waits_for_the_running_one():
    inside, release = threading.Event(), threading.Event()
    started = []

    def rx(theta, q):
        started.append(q)
        mark("rx", theta, q)

    first = Compiler(waiting_rigsheet(inside, release))
    second = Compiler(recording_rigsheet({"rx(theta) q;": rx}))
    with ThreadPoolExecutor(2) as pool:
        waiting = pool.submit(first.compile, "qubit q; h q; reset q;")
        assert inside.wait(10)
        waiter = pool.submit(second.compile, "qubit q; rx(1.5) q;")
        time.sleep(0.2)
        # The second compilation has not reached its operations while the first one runs.
        assert started == [] and not waiter.done()
        release.set()
        assert program_of(waiting.result(10)) == "align('h', '0')\nalign('reset', '0')\n"
        assert program_of(waiter.result(10)) == "align('rx', '1.5', '0')\n"


def test_an_operation_callable_compiles_in_its_own_thread_into_the_open_program():
    inner = []

    def h(q):
        mark("h", q)
        inner.append(Compiler(recording_rigsheet()).compile("qubit q; rx(0.5) q;"))

    result = Compiler(recording_rigsheet({"h q;": h})).compile("qubit q; h q; reset q;")
    assert program_of(result) == "align('h', '0')\nalign('rx', '0.5', '0')\nalign('reset', '0')\n"
    with pytest.raises(AttributeError, match="^Still within program scope"):
        inner[0].result_program.dsl_program


@pytest.mark.parametrize("enabled_before", [True, False])
def test_compilations_that_waited_run_paused_and_leave_the_collector_as_found(enabled_before):
    """Compilations that waited for a running one (plain, nested in an operation callable, or
    failing) each see the collector paused; afterwards it is as it was before them all."""
    seen = []
    inside, release = threading.Event(), threading.Event()

    def h(q):
        seen.append(gc.isenabled())

    def nesting_h(q):
        seen.append(gc.isenabled())
        Compiler(recording_rigsheet({"h q;": h})).compile("qubit q; h q;")
        seen.append(gc.isenabled())

    plain = Compiler(recording_rigsheet({"h q;": h}))
    nesting = Compiler(recording_rigsheet({"h q;": nesting_h}))

    def compile_one(kind):
        if kind == "failing":
            with pytest.raises(CompilationException):
                plain.compile("qubit q; undefined q;")
        else:
            (plain if kind == "plain" else nesting).compile("qubit q; h q;")

    (gc.enable if enabled_before else gc.disable)()
    try:
        with ThreadPoolExecutor(7) as pool:
            running = pool.submit(Compiler(waiting_rigsheet(inside, release, seen)).compile, "qubit q; h q;")
            assert inside.wait(10)
            waiting = [pool.submit(compile_one, kind) for kind in ("plain", "nested", "failing") * 2]
            time.sleep(0.2)
            release.set()
            for future in (running, *waiting):
                future.result(10)
        assert seen == [False] * (1 + 2 * (1 + 3))
        assert gc.isenabled() is enabled_before
    finally:
        gc.enable()


def test_an_interrupt_while_waiting_leaves_the_running_compilation_and_later_ones_intact(
    run_isolated,
):
    run_isolated(
        f"""
        import gc, signal, sys, threading
        sys.path.insert(0, {str(Path(__file__).parent)!r})
        from recording_rig import mark, recording_rigsheet
        from orvane.compiler import Compiler

        inside, release = threading.Event(), threading.Event()
        def h(q):
            mark("h", q)
            inside.set()
            release.wait(30)

        results = []
        worker = threading.Thread(target=lambda: results.append(
            Compiler(recording_rigsheet({{"h q;": h}})).compile("qubit q; h q;")))
        worker.start()
        inside.wait(30)
        threading.Timer(0.3, signal.pthread_kill, (threading.main_thread().ident, signal.SIGINT)).start()
        try:
            Compiler(recording_rigsheet()).compile("qubit q; reset q;")
            print("not interrupted")
        except KeyboardInterrupt:
            pass
        release.set()
        worker.join()
        later = Compiler(recording_rigsheet()).compile("qubit q; reset q;")
        print(str(results[0].result_program.dsl_program) == "align('h', '0')\\n",
              str(later.result_program.dsl_program) == "align('reset', '0')\\n", gc.isenabled())
        """,
        "True True True",
    )
