"""Program forms, the variable registry and the target program Vexa1Program."""

import dataclasses
import inspect
from textwrap import dedent

import pytest
from openqasm3 import ast
from stravo import vexa
from stravo.vexa._scope_management.scopes_manager import _ProgramScope

from orvane.passes.utils import is_inside_scope
from orvane.programs import (
    OpenQasmProgram,
    Program,
    TextualProgram,
    UndeclaredVariableReferenceException,
    VariablesDB,
    VariableSignature,
    Vexa1Program,
    with_program_scope,
)
from orvane.regcell import (
    IndexingVariableException,
    NoStreamVariableException,
    Regcell,
    RegcellBase,
    VexaArr,
    VexaAssignmentException,
)


class Text(str):
    pass


def lines(text):
    return dedent(text).lstrip("\n")


class CountingScope(_ProgramScope):
    """An SDK program scope that counts how often it is entered and left."""

    def __init__(self):
        super().__init__()
        self.entries = 0
        self.exits = []

    def __enter__(self):
        self.entries += 1
        return super().__enter__()

    def __exit__(self, kind, error, trace):
        self.exits.append(kind)
        return super().__exit__(kind, error, trace)


@pytest.fixture
def scope():
    return CountingScope()


@pytest.fixture
def program(scope):
    """A target program whose scope is closed, as after code generation."""
    return Vexa1Program(scope)


# --- program forms -------------------------------------------------------------------


def test_program_forms_share_an_abstract_base_without_abstract_operations():
    assert Program.__abstractmethods__ == frozenset()
    for form in (TextualProgram, OpenQasmProgram, Vexa1Program):
        assert issubclass(form, Program)
    assert isinstance(Program(), Program)


@pytest.mark.parametrize("source", ["", "OPENQASM 3;\n  qubit q;  "])
def test_textual_program_keeps_the_text_unchanged(source):
    assert TextualProgram(source).source_code is source
    assert TextualProgram(source_code=source).source_code is source


@pytest.mark.parametrize("source, given", [(None, "NoneType"), (3, "int"), (b"x", "bytes"), (Text("x"), "Text")])
def test_textual_program_refuses_anything_but_exact_text(source, given):
    with pytest.raises(TypeError, match=rf"^Argument 'source_code' has incorrect type \(expected str, got {given}\)"):
        TextualProgram(source)


def test_openqasm_programs_share_one_tree():
    tree = ast.Program(statements=[], version="3")
    first, second = OpenQasmProgram(tree), OpenQasmProgram(ast=tree)
    assert first.ast is tree and second.ast is tree
    first.ast.statements.append(ast.QubitDeclaration(ast.Identifier("q"), None))
    assert len(second.ast.statements) == 1


@pytest.mark.parametrize("form, attribute", [(TextualProgram("x"), "source_code"), (OpenQasmProgram(None), "ast")])
def test_program_forms_are_read_only(form, attribute):
    with pytest.raises(AttributeError):
        setattr(form, attribute, "other")


# --- variable registry ---------------------------------------------------------------


def test_signature_is_an_immutable_key_by_name():
    signature = VariableSignature("x")
    assert signature == VariableSignature(name="x") and hash(signature) == hash(VariableSignature("x"))
    assert signature != VariableSignature("y")
    assert str(signature) == repr(signature) == "VariableSignature(name='x')"
    with pytest.raises(dataclasses.FrozenInstanceError):
        signature.name = "y"


def test_registry_finds_variables_by_fresh_signatures_and_replaces_silently():
    db = VariablesDB()
    assert isinstance(db, dict) and VariablesDB.__orig_bases__ == (dict[VariableSignature, RegcellBase],)
    first, second = Regcell("x", int), Regcell("x", int)
    db[VariableSignature("x")] = first
    assert db[VariableSignature("x")] is first
    db[VariableSignature("x")] = second
    assert db[VariableSignature("x")] is second and len(db) == 1


def test_missing_name_raises_the_system_error_and_leaves_the_registry_unchanged():
    db = VariablesDB({VariableSignature("y"): Regcell("y", int)})
    with pytest.raises(UndeclaredVariableReferenceException) as info:
        db[VariableSignature("x")]
    assert info.value.name == "VariableSignature(name='x')"
    assert str(info.value) == "The variable VariableSignature(name='x') does not exit."
    assert list(db) == [VariableSignature("y")]
    # the other dict operations do not raise for an absent key
    assert VariableSignature("x") not in db and db.get(VariableSignature("x")) is None


@pytest.mark.parametrize("key", [Text("x"), "x", 7])
def test_missing_key_of_any_kind_raises_the_system_error(key):
    with pytest.raises(UndeclaredVariableReferenceException) as info:
        VariablesDB()[key]
    assert type(info.value.name) is str and str(info.value) == f"The variable {key} does not exit."


@pytest.mark.parametrize("name", [None, 1, Text("x")])
def test_undeclared_reference_error_takes_exact_text(name):
    with pytest.raises(TypeError, match=r"^Argument 'name' has incorrect type \(expected str"):
        UndeclaredVariableReferenceException(name)
    assert str(UndeclaredVariableReferenceException(name="q")) == "The variable q does not exit."


# --- is_inside_scope -----------------------------------------------------------------


def test_is_inside_scope_follows_the_sdk_scope():
    assert is_inside_scope() is False
    with vexa.program():
        assert is_inside_scope() is True
    assert is_inside_scope() is False


# --- Vexa1Program: state -------------------------------------------------------------


def test_new_program_is_empty_and_hands_out_its_own_members(program, scope):
    assert program.inputs == [] and program.outputs == [] and program.variables_db == {}
    assert isinstance(program.variables_db, VariablesDB)
    assert program.outputs is program.outputs and program.inputs is program.inputs
    assert program.variables_db is program.variables_db
    assert program.dsl_program is scope._program
    assert scope.entries == 0  # construction issues nothing


def test_program_without_scope_has_no_dsl_program():
    with pytest.raises(AttributeError, match="^Still within program scope, cannot return the full program$"):
        Vexa1Program().dsl_program


# --- Vexa1Program: declaring ---------------------------------------------------------


@pytest.mark.parametrize(
    "flags, inputs, outputs, declared",
    [
        ((True, False, True), ["x"], [], "v1 = declare_input_stream(int, 'x', 0)\nadvance_input_stream(v1)\n"),
        ((False, True, True), [], ["x"], "s1 = declare_stream()\nv1 = declare(int, 0)\n"),
        ((True, False, False), ["x"], [], "v1 = declare(int, 0)\n"),
        ((False, True, 0), [], ["x"], "v1 = declare(int, 0)\n"),
        ((False, False, True), [], [], "v1 = declare(int, 0)\n"),
        (
            (1, "yes", [1]),
            ["x"],
            ["x"],
            "s1 = declare_stream()\nv1 = declare_input_stream(int, 'x', 0)\nadvance_input_stream(v1)\n",
        ),
        ((None, [], ""), [], [], "v1 = declare(int, 0)\n"),
    ],
)
def test_declare_variable(program, flags, inputs, outputs, declared):
    is_input, is_output, is_stream = flags
    var = Regcell("x", dtype=int)
    name = program.declare_variable(var, is_input=is_input, is_output=is_output, is_stream=is_stream)
    assert name == "x"
    assert program.variables_db[VariableSignature("x")] is var
    assert (program.inputs, program.outputs) == (inputs, outputs)
    assert str(program.dsl_program) == declared


def test_failed_declaration_registers_nothing(program):
    class Broken(Regcell):
        def _get_init_value(self):
            raise RuntimeError("no initial value")

    with pytest.raises(RuntimeError):
        program.declare_variable(Broken("x", int), True, True, True)
    assert program.variables_db == {} and program.inputs == [] and program.outputs == []


def test_redeclared_name_replaces_the_variable_and_is_listed_again(program):
    first, second = Regcell("x", int), Regcell("x", int)
    program.declare_variable(first, False, True, True)
    program.declare_variable(second, False, True, True)
    assert program.outputs == ["x", "x"] and program._get_var("x") is second
    program.save_all_outputs()
    assert str(program.dsl_program).endswith(
        "save(v2, s2)\nsave(v2, s2)\nstream_processing:\n    s2.save_all('x')\n    s2.save_all('x')\n"
    )


# --- Vexa1Program: lookups and assignments ------------------------------------------


@pytest.fixture
def filled(program):
    program.declare_variable(Regcell("n", dtype=int), False, False, False)
    program.declare_variable(VexaArr("arr", dtype=int, size=3), False, False, False)
    return program


def test_lookup_by_name_gives_the_sdk_variable(filled):
    assert filled["n"] is filled._get_var("n").vexa_value_exp
    assert str(filled["arr"]) == "v2"


def test_assignments_record_through_the_variables(filled):
    filled.assign("n", 4)
    filled.assign("arr", [1, 2])
    filled.assign_at_index("arr", filled["n"] - 2, 9)
    assert str(filled.dsl_program) == lines(
        """
        v1 = declare(int, 0)
        v2 = declare(int, [0, 0, 0])
        assign(v1, 4)
        assign(v2[0], 1)
        assign(v2[1], 2)
        assign(v2[(v1 - 2)], 9)
        """
    )


@pytest.mark.parametrize(
    "call",
    [
        lambda p: p.assign("missing", 1),
        lambda p: p.assign_at_index("missing", 0, 1),
        lambda p: p["missing"],
        lambda p: p._get_var("missing"),
    ],
)
def test_undeclared_names_are_refused_before_anything_is_issued(filled, call):
    before = str(filled.dsl_program)
    with pytest.raises(UndeclaredVariableReferenceException, match=r"^The variable VariableSignature\(name='missing'\) does not exit\.$"):
        call(filled)
    assert str(filled.dsl_program) == before


def test_indexing_a_scalar_is_refused(filled):
    with pytest.raises(IndexingVariableException, match='^The variable "n" is not an array, and hence cannot be indexed$'):
        filled.assign_at_index("n", 0, 1)


@pytest.mark.parametrize(
    "call, argument",
    [
        (lambda p: p.assign(Text("n"), 1), "target"),
        (lambda p: p.assign_at_index(None, 0, 1), "target"),
        (lambda p: p[1], "item"),
        (lambda p: p._get_var(b"n"), "item"),
    ],
)
def test_names_must_be_exact_text(filled, call, argument):
    with pytest.raises(TypeError, match=rf"^Argument '{argument}' has incorrect type \(expected str"):
        call(filled)


def test_sdk_errors_reach_the_caller(filled):
    with pytest.raises(VexaAssignmentException):
        filled.assign("n", "text")


# --- Vexa1Program: saving -----------------------------------------------------------


def test_output_without_stream_fails_to_save_after_earlier_outputs(program):
    program.declare_variable(Regcell("a", int), False, True, True)
    program.declare_variable(Regcell("b", int), False, True, False)
    program.declare_variable(Regcell("c", int), False, True, True)
    with pytest.raises(NoStreamVariableException, match="^No stream variable was declared for b.$"):
        program.save_all_outputs()
    assert str(program.dsl_program) == lines(
        """
        s1 = declare_stream()
        v1 = declare(int, 0)
        v2 = declare(int, 0)
        s2 = declare_stream()
        v3 = declare(int, 0)
        save(v1, s1)
        stream_processing:
            s1.save_all('a')
        """
    )


def test_whole_program_with_streams_and_a_later_save(scope):
    with scope:
        program = Vexa1Program(scope)
        program.declare_variable(Regcell("theta", dtype=vexa.fixed), is_input=True, is_output=False, is_stream=True)
        program.declare_variable(VexaArr("c", dtype=bool, size=2), is_input=False, is_output=True, is_stream=True)
        program.declare_variable(Regcell("count", dtype=int), is_input=True, is_output=True, is_stream=True)
        program.assign_at_index("c", 1, True)
    assert scope.entries == 1
    program.assign("count", 3)
    program.save_all_outputs()
    assert scope.entries == 3 and scope.exits == [None, None, None]
    assert program.inputs == ["theta", "count"] and program.outputs == ["c", "count"]
    assert str(program.dsl_program) == lines(
        """
        v1 = declare_input_stream(fixed, 'theta', 0.0)
        advance_input_stream(v1)
        s1 = declare_stream()
        v2 = declare(bool, [False, False])
        s2 = declare_stream()
        v3 = declare_input_stream(int, 'count', 0)
        advance_input_stream(v3)
        assign(v2[1], True)
        assign(v3, 3)
        v4 = declare(int)
        for v4 = 0; (v4 < 2); v4 = (v4 + 1):
            save(v2[v4], s1)
        save(v3, s2)
        stream_processing:
            s1.save_all('c')
            s2.save_all('count')
        """
    )


# --- with_program_scope -------------------------------------------------------------


def test_open_scope_is_used_and_the_own_scope_is_not_entered(program, scope):
    with vexa.program() as callers:
        program.declare_variable(Regcell("x", int), False, False, False)
        program.assign("x", 1)
    assert scope.entries == 0
    assert str(callers) == "v1 = declare(int, 0)\nassign(v1, 1)\n"
    assert str(program.dsl_program) == ""


def test_program_without_scope_works_inside_the_callers_scope():
    with vexa.program() as callers:
        program = Vexa1Program()
        program.declare_variable(Regcell("x", int), is_input=True, is_output=True, is_stream=False)
        program.assign("x", 2)
    assert str(callers) == "v1 = declare(int, 0)\nassign(v1, 2)\n"
    assert program.inputs == ["x"] and program.outputs == ["x"]


def test_program_without_scope_asserts_when_none_is_open():
    program = Vexa1Program()
    with pytest.raises(AssertionError) as info:
        program.declare_variable(Regcell("x", int), False, False, False)
    assert str(info.value) == ""
    assert program.variables_db == {}


def test_own_scope_is_left_when_the_operation_fails(program, scope):
    with pytest.raises(UndeclaredVariableReferenceException):
        program.assign("missing", 1)
    assert scope.entries == 1 and scope.exits == [UndeclaredVariableReferenceException]


@pytest.mark.parametrize("signal", [KeyboardInterrupt, SystemExit])
def test_interrupts_pass_through_the_program_unwrapped(program, scope, monkeypatch, signal):
    program.declare_variable(Regcell("x", int), False, False, False)

    def interrupted(*args):
        raise signal()

    monkeypatch.setattr(vexa, "assign", interrupted)
    with pytest.raises(signal):
        program.assign("x", 1)
    assert scope.exits[-1] is signal


@pytest.mark.parametrize("name", ["declare_variable", "assign", "assign_at_index", "save_all_outputs"])
def test_wrapped_operations_keep_name_and_description(name):
    operation = getattr(Vexa1Program, name)
    wrapped = operation.__wrapped__
    assert (operation.__name__, operation.__qualname__) == (name, f"Vexa1Program.{name}")
    assert operation.__doc__ == wrapped.__doc__ and operation.__doc__
    assert inspect.signature(operation) == inspect.signature(wrapped)


def test_wrapped_operation_refuses_its_arguments_under_its_own_name(program):
    with vexa.program():
        with pytest.raises(TypeError) as info:
            program.assign("x")
    assert str(info.value) == "Vexa1Program.assign() missing 1 required positional argument: 'value'"


def test_wrapper_called_without_the_program_refuses_as_a_python_wrapper_does():
    class Operation:  # no __name__ to take over
        def __call__(self, program):
            return program

    with pytest.raises(TypeError) as info:
        with_program_scope(Operation())()
    assert str(info.value) == "with_program_scope.<locals>.wrapper() missing 1 required positional argument: 'self'"


def test_decorator_wraps_python_operations_of_subclasses(scope):
    class Extended(Vexa1Program):
        @with_program_scope
        def issue(self, value, *, label="x"):
            """Declares one variable."""
            return label, vexa.declare(int, value=value)

    program = Extended(scope)
    label, variable = program.issue(4, label="y")
    assert label == "y" and str(variable) == "v1" and scope.entries == 1
    assert Extended.issue.__name__ == "issue" and Extended.issue.__doc__ == "Declares one variable."
    assert str(program.dsl_program) == "v1 = declare(int, 4)\n"


def test_lookups_dispatch_through_the_object(program):
    asked = []

    class Aliased(Vexa1Program):
        def _get_var(self, item):
            asked.append(item)
            return super()._get_var(item.lower())

    aliased = Aliased(program._program)
    aliased.declare_variable(VexaArr("a", int, 2), False, True, True)
    aliased.assign_at_index("A", 0, 5)
    aliased.save_all_outputs()
    assert str(aliased["A"]) == "v1"
    assert asked == ["A", "a", "A"]
