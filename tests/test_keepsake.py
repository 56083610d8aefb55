"""The output saving step: outputs saved at the end of the program's own scope, never in a caller's."""
from textwrap import dedent

import pytest
from stravo import vexa
from stravo.vexa._scope_management.scopes_manager import _ProgramScope

from orvane.passes.code_generation.keepsake import Keepsake
from orvane.passes.stagework import Optimization, Step, Validation
from orvane.passes.utils import is_inside_scope
from orvane.programs import Vexa1Program
from orvane.regcell import NoStreamVariableException, Regcell


def lines(text):
    return dedent(text).lstrip("\n")


class CountingScope(_ProgramScope):
    """An SDK program scope that records how often it is entered and what its exit received."""

    def __init__(self, swallow=False):
        super().__init__()
        self.swallow = swallow
        self.entries = 0
        self.exits = []

    def __enter__(self):
        self.entries += 1
        return super().__enter__()

    def __exit__(self, kind, error, trace):
        self.exits.append(kind)
        super().__exit__(kind, error, trace)
        return self.swallow


def generated(scope, *outputs):
    """A program as code generation leaves it: its scope closed, `outputs` (name, streamed) declared."""
    program = Vexa1Program(scope)
    with scope:
        for name, streamed in outputs:
            program.declare_variable(Regcell(name, int), is_input=False, is_output=True, is_stream=streamed)
    return program


def test_is_a_plain_step_named_after_its_class():
    step = Keepsake()
    assert isinstance(step, Step) and not isinstance(step, (Validation, Optimization))
    assert step.name == "Keepsake"
    assert Keepsake.__module__ == "orvane.passes.code_generation.keepsake"


def test_outputs_are_saved_after_the_generated_statements_in_the_same_program():
    scope = CountingScope()
    program = generated(scope, ("a", True), ("b", True))
    assert Keepsake()(program) is program
    assert scope.entries == 2 and scope.exits == [None, None]
    assert str(program.dsl_program) == lines(
        """
        s1 = declare_stream()
        v1 = declare(int, 0)
        s2 = declare_stream()
        v2 = declare(int, 0)
        save(v1, s1)
        save(v2, s2)
        stream_processing:
            s1.save_all('a')
            s2.save_all('b')
        """
    )


def test_program_without_outputs_enters_and_leaves_its_scope_and_records_nothing():
    scope = CountingScope()
    program = generated(scope)
    assert Keepsake()(program) is program
    assert scope.entries == 2 and scope.exits == [None, None]
    assert str(program.dsl_program) == ""


def test_each_call_saves_the_outputs_once_more():
    scope = CountingScope()
    program = generated(scope, ("a", True))
    Keepsake()(program)
    Keepsake()(program)
    assert str(program.dsl_program).count("save(v1, s1)") == 2


def test_inside_the_callers_scope_nothing_is_saved_and_no_scope_is_entered():
    with vexa.program() as callers:
        program = Vexa1Program()
        program.declare_variable(Regcell("r", int), is_input=False, is_output=True, is_stream=False)
        assert Keepsake()(program) is program
    assert str(callers) == "v1 = declare(int, 0)\n"
    assert program.outputs == ["r"]


def test_inside_a_callers_scope_the_programs_own_scope_is_not_entered_either():
    scope = CountingScope()
    program = generated(scope, ("a", True))
    with vexa.program() as callers:
        Keepsake()(program)
    assert scope.entries == 1 and str(callers) == ""


def test_a_program_without_scope_outside_any_scope_fails_the_bare_assertion():
    with pytest.raises(AssertionError) as info:
        Keepsake()(Vexa1Program())
    assert str(info.value) == ""


def test_output_without_stream_fails_after_the_earlier_outputs_and_the_scope_is_left():
    scope = CountingScope()
    program = generated(scope, ("a", True), ("b", False))
    with pytest.raises(NoStreamVariableException, match=r"^No stream variable was declared for b\.$"):
        Keepsake()(program)
    assert scope.exits == [None, NoStreamVariableException]
    assert "save(v1, s1)" in str(program.dsl_program)


def test_an_exit_that_swallows_the_error_makes_the_step_return_normally():
    scope = CountingScope(swallow=True)
    program = generated(scope, ("b", False))
    assert Keepsake()(program) is program
    assert scope.exits == [None, NoStreamVariableException]


def test_saving_is_looked_up_on_the_program():
    class Recording(Vexa1Program):
        def save_all_outputs(self):
            calls.append(is_inside_scope())

    calls = []
    Keepsake()(Recording(CountingScope()))
    assert calls == [True]
