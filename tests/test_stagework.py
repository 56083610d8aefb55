"""Steps and the pass runner: the kinds of step, the skip/enforce/swallow rules, patterns and records."""
import logging
import re
from abc import ABC

import pytest
from openqasm3 import ast
from openqasm3.parser import parse
from openqasm3.visitor import QASMVisitor

import orvane.passes.stagework as stagework
from orvane.configurations.runcharter import Runcharter
from orvane.passes.stagework import Optimization, Stagework, Step, Validation, ValidationException
from orvane.programs import OpenQasmProgram, TextualProgram

LOGGER = "orvane.passes.stagework"


class Probe:
    """Records every call in `calls`, then raises `error` or returns a fresh program."""

    def __init__(self, calls, error=None, name=None):
        super().__init__(name)
        self.calls = calls
        self.error = error

    def __call__(self, program):
        self.calls.append((self.name, program))
        if self.error is not None:
            raise self.error
        return TextualProgram(f"after {self.name}")


class Plain(Probe, Step):
    pass


class Check(Probe, Validation):
    pass


class Fold(Probe, Optimization):
    pass


class Foldwork(Fold):
    pass


class Both(Probe, Validation, Optimization):
    pass


class ProbeFailure(ValidationException):
    pass


@pytest.fixture
def calls():
    return []


@pytest.fixture
def records(log_records):
    """The pass runner's records as (level, message), once the code under test ran."""
    return log_records(LOGGER)


def start(name="Stagework"):
    return (logging.DEBUG, f"Pass '{name}': starting")


# --- Steps -------------------------------------------------------------------


@pytest.mark.parametrize(
    "cls, name, expected",
    [(Plain, None, "Plain"), (Check, None, "Check"), (Foldwork, None, "Foldwork"),
     (Plain, "", ""), (Fold, "Renamed", "Renamed")],
)
def test_step_name_defaults_to_most_derived_class_name(calls, cls, name, expected):
    assert cls(calls, name=name).name == expected


def test_nested_class_name_is_the_bare_class_name():
    class Outer:
        class Inner(Step):
            def __call__(self, program):
                return program

    assert Outer.Inner().name == "Inner"


@pytest.mark.parametrize("name", [3, b"Plain", type("Text", (str,), {})("Plain")])
def test_step_refuses_name_that_is_not_exact_text(calls, name):
    expected = f"Argument 'name' has incorrect type (expected str, got {type(name).__name__})"
    with pytest.raises(TypeError, match=f"^{re.escape(expected)}"):
        Plain(calls, name=name)


@pytest.mark.parametrize("cls", [Step, Validation, Optimization,
                                 type("NoCall", (Optimization,), {})])
def test_step_without_call_cannot_be_instantiated(cls):
    with pytest.raises(TypeError, match="abstract"):
        cls()


def test_class_layout():
    assert Step.__bases__ == (ABC,)
    assert Validation.__bases__ == Optimization.__bases__ == (Step, ABC)
    assert ValidationException.__bases__ == (Exception,)
    assert issubclass(Stagework, Step)
    assert not issubclass(Stagework, (Validation, Optimization))


class ResetFound(ValidationException):
    pass


class NoResetValidation(Validation, QASMVisitor):
    """A validation written in Python that walks the tree with the reference visitor."""

    def __call__(self, program):
        assert isinstance(program, OpenQasmProgram)
        self.visit(program.ast)
        return OpenQasmProgram(ast.Program(statements=[]))

    def visit_QuantumReset(self, node):
        raise ResetFound(node)


@pytest.mark.parametrize(
    "source, validations_to_skip, error",
    [("qubit q; x q;", None, None), ("qubit q; reset q;", None, ResetFound),
     ("qubit q; reset q;", "NoReset", None)],
)
def test_validation_combined_with_visitor(source, validations_to_skip, error):
    program = OpenQasmProgram(parse(source))
    run = Stagework((NoResetValidation(),), Runcharter(validations_to_skip=validations_to_skip))
    if error is None:
        assert run(program) is program
    else:
        with pytest.raises(error):
            run(program)


# --- Pass construction -------------------------------------------------------


def test_pass_fields_and_default_name(calls):
    steps = (Plain(calls),)
    runcharter = Runcharter()
    run = Stagework(steps, runcharter)
    assert (run.steps, run._runcharter, run.name) == (steps, runcharter, "Stagework")
    assert run.steps is steps and run._runcharter is runcharter

    class ParsingRun(Stagework):
        pass

    assert ParsingRun((), runcharter).name == "ParsingRun"
    assert Stagework((), runcharter, name="Parsing").name == "Parsing"
    assert Stagework(steps=(), runcharter=None, name="").name == ""


@pytest.mark.parametrize(
    "steps, name, text",
    [([], None, "Argument 'steps' has incorrect type (expected tuple, got list)"),
     (None, None, "Argument 'steps' has incorrect type (expected tuple, got NoneType)"),
     (type("Steps", (tuple,), {})(), None, "Argument 'steps' has incorrect type (expected tuple, got Steps)"),
     ((), 7, "Argument 'name' has incorrect type (expected str, got int)")],
)
def test_pass_refuses_arguments_before_storing_anything(steps, name, text):
    class Keeps(Stagework):
        def __init__(self, *args):
            with pytest.raises(TypeError, match=f"^{re.escape(text)}"):
                super().__init__(*args)

    assert vars(Keeps(steps, Runcharter(), name)) == {}


# --- Running a pass ----------------------------------------------------------


def test_empty_pass_returns_its_input(records):
    program = TextualProgram("x")
    assert Stagework((), Runcharter())(program) is program
    assert records() == [start()]


def test_steps_run_in_order_threading_results(calls, records):
    program = TextualProgram("x")
    first, check, fold, last = Plain(calls, name="first"), Check(calls), Fold(calls), Plain(calls)
    result = Stagework((first, check, fold, last), Runcharter())(program)
    received = [p for _, p in calls]
    assert [n for n, _ in calls] == ["first", "Check", "Fold", "Plain"]
    assert received[0] is program
    # A validation's result is dropped: the optimization gets the plain step's result.
    assert received[1].source_code == received[2].source_code == "after first"
    assert received[3].source_code == "after Fold"
    assert result.source_code == "after Plain"
    assert records() == [start()]


def test_pass_of_validations_returns_its_input(calls):
    program = TextualProgram("x")
    assert Stagework((Check(calls), Check(calls)), Runcharter())(program) is program
    assert len(calls) == 2


@pytest.mark.parametrize("cls", [Plain, Check, Both])
def test_errors_of_plain_steps_and_validations_pass_through_unlogged(calls, records, cls):
    error = ProbeFailure("broken") if cls is not Plain else RuntimeError("broken")
    run = Stagework((cls(calls, error=error), Plain(calls, name="later")), Runcharter())
    with pytest.raises(type(error)) as info:
        run(TextualProgram("x"))
    assert info.value is error and info.value.__context__ is None
    assert [n for n, _ in calls] == [cls.__name__]
    assert records() == [start()]


@pytest.mark.parametrize(
    "validations_to_skip, skipped",
    [(None, []), ("all", ["Check", "Both", "CheckOther"]), ("Check", ["Check", "CheckOther"]),
     ("Check$", ["Check"]), ("", ["Check", "Both", "CheckOther"]), ("check", []), ("Other", [])],
)
def test_validation_skipping(calls, records, validations_to_skip, skipped):
    steps = (Check(calls), Both(calls), Check(calls, name="CheckOther"), Plain(calls), Fold(calls))
    Stagework(steps, Runcharter(validations_to_skip=validations_to_skip))(TextualProgram("x"))
    names = [step.name for step in steps]
    assert [n for n, _ in calls] == [n for n in names if n not in skipped]
    assert records() == [start()] + [
        (logging.DEBUG, f"Pass 'Stagework': skipping validation step '{n}'") for n in skipped]


def test_step_of_both_kinds_is_a_validation(calls, records):
    # Not swallowed, not skippable as an optimization, result dropped.
    program = TextualProgram("x")
    both = Both(calls)
    run = Stagework((both,), Runcharter(optimizations_to_skip="all"))
    assert run(program) is program and calls == [("Both", program)]
    both.error = ValueError("no")
    with pytest.raises(ValueError):
        run(program)


# The skip / enforce / swallow matrix for one optimization named "Foldwork".
OUTCOMES = {
    "ran": None,
    "skipped": "Pass 'Stagework': skipping optimization step 'Foldwork'",
    "swallowed": "Pass 'Stagework': exception on optimization 'Foldwork': folding failed",
    "raised": None,
}


@pytest.mark.parametrize(
    "skip, enforce, fails, outcome",
    [
        (None, None, False, "ran"),
        (None, None, True, "swallowed"),
        (None, "all", False, "ran"),
        (None, "all", True, "raised"),
        ("all", None, True, "skipped"),
        ("all", "all", True, "skipped"),
        ("Fold", "Foldwork$", True, "skipped"),
        ("", None, False, "skipped"),
        ("Fold$", None, True, "swallowed"),
        ("work", "Fold", True, "raised"),
        (None, "Foldwork$", True, "raised"),
        (None, "fold", True, "swallowed"),
        (None, "Other|F.*k$", True, "raised"),
        (None, "", True, "raised"),
    ],
)
def test_optimization_matrix(calls, records, skip, enforce, fails, outcome):
    error = ValueError("folding failed") if fails else None
    program = TextualProgram("x")
    step = Foldwork(calls, error=error)
    run = Stagework((step, Plain(calls, name="next")), Runcharter(None, enforce, skip))
    if outcome == "raised":
        with pytest.raises(ValueError) as info:
            run(program)
        assert info.value is error and info.value.__context__ is None
        assert [n for n, _ in calls] == ["Foldwork"]
    else:
        run(program)
        ran_fold = outcome != "skipped"
        assert [n for n, _ in calls] == ["Foldwork"] * ran_fold + ["next"]
        # The next step gets the optimization's result, or else its input.
        assert (calls[-1][1] is program) == (outcome != "ran")
    level = logging.WARNING if outcome == "swallowed" else logging.DEBUG
    assert records() == [start()] + ([(level, OUTCOMES[outcome])] if OUTCOMES[outcome] else [])


def test_swallowed_failure_keeps_in_place_changes():
    tree = ast.Program(statements=[])

    class HalfDone(Optimization):
        def __call__(self, program):
            program.ast.statements.append(ast.Include("stdgates.inc"))
            raise KeyError("gone")

    program = OpenQasmProgram(tree)
    assert Stagework((HalfDone(),), Runcharter())(program) is program
    assert tree.statements == [ast.Include("stdgates.inc")]


def test_warning_carries_the_error_text(calls, records):
    run = Stagework((Fold(calls, error=KeyError("k")),), Runcharter(), name="Resolving")
    run(TextualProgram("x"))
    assert records()[-1] == (logging.WARNING, "Pass 'Resolving': exception on optimization 'Fold': 'k'")


# Running out of memory is no optimization that does not apply: like an interruption, it leaves
# the pass as it is, without the enforce test and without a warning.
@pytest.mark.parametrize("interrupt", [KeyboardInterrupt(), SystemExit(3), MemoryError(),
                                       MemoryError("std::bad_alloc")])
def test_interruptions_and_memory_errors_pass_through_optimizations_untested(calls, records, interrupt):
    class Watched(Stagework):
        def _should_enforce_optimization(self, optimization):
            calls.append("enforce test")
            return False

    with pytest.raises(type(interrupt)) as info:
        Watched((Fold(calls, error=interrupt),), Runcharter())(TextualProgram("x"))
    assert info.value is interrupt
    assert [c[0] for c in calls] == ["Fold"]
    assert records() == [start("Watched")]


# --- Patterns ----------------------------------------------------------------


class Nameless(Step):
    """A step whose constructor skips the base one, so it has no name."""

    def __init__(self):
        pass

    def __call__(self, program):
        return program


@pytest.mark.parametrize(
    "pattern, name, selected",
    [
        (None, "Foldwork", False),
        ("all", "Foldwork", True),
        ("all", "", True),
        ("Fold", "Foldwork", True),
        ("Fold", "FoldworkExtra", True),
        ("Fold$", "Foldwork", False),
        ("Foldwork$", "Foldwork", True),
        ("work", "Foldwork", False),
        ("fold", "Foldwork", False),
        ("", "Foldwork", True),
        ("", "", True),
        ("x*", "Foldwork", True),
        ("Un|Fo", "Foldwork", True),
        ("al", "all", True),
        ("all", "small", True),
    ],
)
def test_infer_behavior(calls, pattern, name, selected):
    assert Stagework._infer_behavior(Plain(calls, name=name), pattern) is selected


@pytest.mark.parametrize("pattern, selected", [(None, False), ("all", True)])
def test_none_and_all_do_not_read_the_step_name(pattern, selected):
    assert Stagework._infer_behavior(Nameless(), pattern) is selected


def test_regular_expression_reads_the_step_name():
    with pytest.raises(AttributeError):
        Stagework._infer_behavior(Nameless(), "Name")


@pytest.mark.parametrize("pattern", [3, b"all", ["all"], type("Text", (str,), {})("all")])
def test_infer_behavior_refuses_pattern_that_is_not_text(calls, pattern):
    expected = f"Argument 'pattern' has incorrect type (expected str, got {type(pattern).__name__})"
    with pytest.raises(TypeError, match=f"^{re.escape(expected)}"):
        Stagework._infer_behavior(Plain(calls), pattern)


def test_invalid_regular_expression_raises_the_host_error(calls):
    with pytest.raises(re.error):
        Stagework._infer_behavior(Plain(calls), "Fold(")


@pytest.mark.parametrize("bad, error", [(3, TypeError), ("(", re.error)], ids=["not-text", "bad-regex"])
@pytest.mark.parametrize(
    "field, steps, ran",
    [
        # Each pattern fails where the pass first uses it; steps before run.
        ("validations_to_skip", lambda c: (Plain(c), Fold(c), Check(c), Plain(c, name="after")),
         ["Plain", "Fold"]),
        ("optimizations_to_skip", lambda c: (Plain(c), Check(c), Fold(c), Plain(c, name="after")),
         ["Plain", "Check"]),
        ("optimizations_to_enforce",
         lambda c: (Fold(c), Fold(c, error=ValueError("v")), Plain(c, name="after")),
         ["Fold", "Fold"]),
    ],
)
def test_bad_pattern_fails_where_first_used(calls, records, field, steps, ran, bad, error):
    run = Stagework(steps(calls), Runcharter(**{field: bad}))
    with pytest.raises(error) as info:
        run(TextualProgram("x"))
    assert [n for n, _ in calls] == ran
    if field == "optimizations_to_enforce":
        # Raised by the enforce test: the step's error is its context.
        assert str(info.value.__context__) == "v"
    else:
        assert info.value.__context__ is None
    assert records() == [start()]


def test_configuration_without_patterns_fails_only_at_kinded_steps(calls):
    run = Stagework((Plain(calls), Check(calls)), None)
    with pytest.raises(AttributeError):
        run(TextualProgram("x"))
    assert [n for n, _ in calls] == ["Plain"]


def test_configuration_is_read_at_every_decision(calls):
    class Charter:
        validations_to_skip = None

    charter = Charter()
    run = Stagework((Check(calls),), charter)
    run(TextualProgram("x"))
    charter.validations_to_skip = "all"
    run(TextualProgram("x"))
    assert len(calls) == 1


# --- Records, names, nesting, overrides ---------------------------------------


def test_logger_is_the_module_logger_and_left_unconfigured():
    logger = logging.getLogger(LOGGER)
    assert stagework.logger is logger
    assert logger.handlers == [] and logger.level == logging.NOTSET and logger.propagate


def test_explicit_names_appear_in_patterns_and_records(calls, records):
    steps = (Check(calls, name="Mine%s"), Fold(calls, name="Other", error=ValueError("%d")))
    Stagework(steps, Runcharter(validations_to_skip="Mine"), name="My pass")(TextualProgram("x"))
    assert records() == [
        start("My pass"),
        (logging.DEBUG, "Pass 'My pass': skipping validation step 'Mine%s'"),
        (logging.WARNING, "Pass 'My pass': exception on optimization 'Other': %d"),
    ]


def test_each_run_logs_its_own_start(records):
    class Resolving(Stagework):
        pass

    run = Resolving((), Runcharter())
    run(TextualProgram("a"))
    run(TextualProgram("b"))
    assert records() == [start("Resolving")] * 2


@pytest.mark.parametrize("pattern, fails", [(None, False), ("all", True), ("Nameless", True)],
                         ids=["unused", "for-the-record", "for-the-match"])
def test_nameless_step_fails_when_its_name_is_needed(pattern, fails):
    nameless_check = type("NamelessCheck", (Nameless, Validation), {})()
    run = Stagework((nameless_check,), Runcharter(validations_to_skip=pattern))
    program = TextualProgram("x")
    if fails:
        with pytest.raises(AttributeError):
            run(program)
    else:
        assert run(program) is program


def test_nested_pass_is_a_plain_step_with_its_own_configuration(calls, records):
    inner = Stagework((Check(calls), Plain(calls, name="inner")), Runcharter(validations_to_skip="all"),
                      name="inner pass")
    outer = Stagework((Check(calls, name="outer check"), inner, Plain(calls, name="after")), Runcharter(),
                      name="outer pass")
    result = outer(TextualProgram("x"))
    assert [n for n, _ in calls] == ["outer check", "inner", "after"]
    assert calls[-1][1].source_code == "after inner" and result.source_code == "after after"
    assert records() == [start("outer pass"), start("inner pass"),
                         (logging.DEBUG, "Pass 'inner pass': skipping validation step 'Check'")]

    calls.clear()
    failing = Stagework((Plain(calls, error=RuntimeError("inner broke")),), Runcharter(),
                        name="inner pass")
    with pytest.raises(RuntimeError, match="inner broke"):
        Stagework((failing, Plain(calls, name="after")), Runcharter(optimizations_to_enforce=None))(
            TextualProgram("x"))
    assert [n for n, _ in calls] == ["Plain"]


def test_decisions_are_looked_up_on_the_pass(calls, records):
    class Custom(Stagework):
        @staticmethod
        def _infer_behavior(step, pattern):
            return step.name == "Check"

        def _run_optimization(self, current_program, optimization):
            calls.append(("custom run", current_program))
            return current_program

    program = TextualProgram("x")
    assert Custom((Check(calls), Fold(calls), Check(calls, name="kept")), Runcharter())(program) is program
    assert [n for n, _ in calls] == ["custom run", "kept"]
    assert records() == [start("Custom"), (logging.DEBUG, "Pass 'Custom': skipping validation step 'Check'")]


def test_error_of_enforce_test_replaces_the_step_error(calls):
    failure = ValueError("step broke")

    class Strict(Stagework):
        def _should_enforce_optimization(self, optimization):
            raise LookupError("no decision")

    with pytest.raises(LookupError) as info:
        Strict((Fold(calls, error=failure),), Runcharter())(TextualProgram("x"))
    assert info.value.__context__ is failure


def test_run_methods_called_directly(calls, records):
    run = Stagework((), Runcharter(optimizations_to_skip="Skipped"))
    program = TextualProgram("x")
    assert run._run_validation(program, Check(calls)) is None
    assert run._run_optimization(program, Fold(calls, name="Skipped")) is program
    assert run._run_optimization(program, Fold(calls)).source_code == "after Fold"
    assert (run._should_skip_optimization(Fold(calls, name="Skipped")),
            run._should_skip_validation(Check(calls)),
            run._should_enforce_optimization(Fold(calls))) == (True, False, False)
