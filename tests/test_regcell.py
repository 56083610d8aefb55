"""Target variables: declaring, assigning and saving VEXA variables through the SDK."""

from textwrap import dedent
from typing import TypeVar

import pytest
from stravo import vexa
from stravo.vexa.type_hints import VexaArrayVariable, VexaVariable

from orvane import regcell
from orvane.regcell import (
    FetchingUndeclaredVariableException,
    IndexingVariableException,
    NoStreamVariableException,
    OperatingOnUndeclaredVariableException,
    Regcell,
    RegcellBase,
    VexaArr,
    VexaAssignmentException,
)


def record(body):
    """Runs `body` inside a fresh program scope and returns the recorded text."""
    with vexa.program() as program:
        body()
    return str(program)


def lines(text):
    return dedent(text).lstrip("\n")


def declared(var, input_stream=False, output_stream=False):
    var.declare(input_stream, output_stream)
    return var


class Text(str):
    pass


# --- module surface ------------------------------------------------------------------


def test_type_parameters_name_the_element_and_sdk_types():
    assert regcell.NumberT.__constraints__ == (bool, int, float)
    six = (
        VexaVariable[bool], VexaVariable[int], VexaVariable[float],
        VexaArrayVariable[bool], VexaArrayVariable[int], VexaArrayVariable[float],
    )
    assert regcell.VexaExpT.__constraints__ == six
    assert regcell.AllExps.__args__ == six
    assert isinstance(regcell.NumberT, TypeVar) and regcell.NumberT.__module__ == "orvane.regcell"
    assert Regcell.__orig_bases__ == (RegcellBase[regcell.NumberT, VexaVariable[regcell.NumberT]],)
    assert VexaArr.__orig_bases__ == (
        RegcellBase[regcell.NumberT, VexaArrayVariable[regcell.NumberT]],
    )


# --- construction --------------------------------------------------------------------


@pytest.mark.parametrize("size, stored", [(3, 3), (2.7, 2), (-2.7, -2), (True, 1), (2**70, 2**70)])
def test_array_size_follows_the_integer_rule(size, stored):
    arr = VexaArr("a", dtype=int, size=size)
    assert arr.size == stored and type(arr.size) is int
    assert (arr.name, arr.dtype) == ("a", int)


@pytest.mark.parametrize(
    "make, argument, given",
    [
        (lambda: Regcell(None, dtype=int), "name", "NoneType"),
        (lambda: Regcell(b"x", dtype=int), "name", "bytes"),
        (lambda: Regcell(Text("x"), dtype=int), "name", "Text"),
        (lambda: VexaArr(Text("x"), dtype=int, size=2), "name", "Text"),
        (lambda: VexaArr("x", dtype=int, size="3"), "size", "str"),
        # size is examined before name
        (lambda: VexaArr(None, dtype=int, size="3"), "size", "str"),
    ],
)
def test_construction_refuses_wrong_argument_types(make, argument, given):
    expected = "str" if argument == "name" else "int"
    with pytest.raises(TypeError, match=rf"^Argument '{argument}' has incorrect type \(expected {expected}, got {given}\)"):
        make()


def test_array_size_conversion_errors_pass_through():
    with pytest.raises(OverflowError):
        VexaArr("a", int, float("inf"))


def test_base_is_abstract_over_its_three_operations():
    with pytest.raises(TypeError, match="abstract"):
        RegcellBase("x", int)
    assert RegcellBase.__abstractmethods__ == {"_get_init_value", "_save_variable_to_stream", "assign"}


@pytest.mark.parametrize("missing", ["_get_init_value", "_save_variable_to_stream", "assign"])
def test_subclass_must_override_every_abstract_operation(missing):
    body = {name: (lambda self, *args: None) for name in RegcellBase.__abstractmethods__ if name != missing}
    partial = type("Partial", (RegcellBase,), body)
    with pytest.raises(TypeError, match=missing):
        partial("x", int)
    complete = type("Complete", (partial,), {missing: lambda self, *args: None})
    assert complete("x", int).name == "x"


def test_fresh_variable_is_undeclared():
    var = Regcell("x", dtype=int)
    with pytest.raises(FetchingUndeclaredVariableException) as info:
        var.vexa_value_exp
    assert str(info.value) == "Tried to operate on the variable 'x'."
    with pytest.raises(NoStreamVariableException) as info:
        var.stream_var
    assert str(info.value) == "No stream variable was declared for x."


# --- errors --------------------------------------------------------------------------


@pytest.mark.parametrize(
    "error, text",
    [
        (FetchingUndeclaredVariableException("v"), "Tried to operate on the variable 'v'."),
        (NoStreamVariableException("v"), "No stream variable was declared for v."),
        (VexaAssignmentException("v", 2.5), "Vexa failed to assign 2.5 into v"),
        (IndexingVariableException("v"), 'The variable "v" is not an array, and hence cannot be indexed'),
    ],
)
def test_error_texts(error, text):
    assert str(error) == text


def test_error_fields():
    assert FetchingUndeclaredVariableException("v").name == "v"
    assert OperatingOnUndeclaredVariableException(name="v").name == "v"
    error = VexaAssignmentException(target_name="t", value=[1])
    assert (error.target_name, error.value) == ("t", [1])


@pytest.mark.parametrize(
    "make, argument",
    [
        (lambda: OperatingOnUndeclaredVariableException(1), "name"),
        (lambda: FetchingUndeclaredVariableException(None), "name"),
        (lambda: NoStreamVariableException(Text("v")), "name"),
        (lambda: VexaAssignmentException(b"t", 1), "target_name"),
        (lambda: IndexingVariableException(3), "name"),
    ],
)
def test_error_constructors_refuse_non_text(make, argument):
    with pytest.raises(TypeError, match=rf"^Argument '{argument}' has incorrect type \(expected str"):
        make()


@pytest.mark.parametrize(
    "error, caught",
    [
        (NoStreamVariableException("v"), True),
        (FetchingUndeclaredVariableException("v"), True),
        (VexaAssignmentException("v", 1), False),
        (IndexingVariableException("v"), False),
    ],
)
def test_undeclared_family(error, caught):
    assert isinstance(error, Exception)
    assert isinstance(error, OperatingOnUndeclaredVariableException) is caught


# --- declaration ---------------------------------------------------------------------


@pytest.mark.parametrize(
    "input_stream, output_stream, expected",
    [
        (False, False, "v1 = declare(int, 0)\n"),
        (0, [], "v1 = declare(int, 0)\n"),
        (False, 1, "s1 = declare_stream()\nv1 = declare(int, 0)\n"),
        (True, None, "v1 = declare_input_stream(int, 'x', 0)\nadvance_input_stream(v1)\n"),
        (
            "yes",
            [0],
            "s1 = declare_stream()\nv1 = declare_input_stream(int, 'x', 0)\nadvance_input_stream(v1)\n",
        ),
    ],
)
def test_declare_orders_the_sdk_calls(input_stream, output_stream, expected):
    var = Regcell("x", dtype=int)
    assert record(lambda: var.declare(input_stream, output_stream)) == expected
    assert var.vexa_value_exp.name == "v1"


@pytest.mark.parametrize(
    "var, expected",
    [
        (Regcell("x", dtype=bool), "v1 = declare(bool, False)\n"),
        (Regcell("x", dtype=int), "v1 = declare(int, 0)\n"),
        (Regcell("x", dtype=vexa.fixed), "v1 = declare(fixed, 0.0)\n"),
        (VexaArr("x", dtype=int, size=3), "v1 = declare(int, [0, 0, 0])\n"),
        (VexaArr("x", dtype=bool, size=2), "v1 = declare(bool, [False, False])\n"),
        (VexaArr("x", dtype=int, size=0), "v1 = declare(int, [])\n"),
        (VexaArr("x", dtype=int, size=-2), "v1 = declare(int, [])\n"),
    ],
)
def test_declaration_starts_at_zero(var, expected):
    assert record(lambda: var.declare(False, False)) == expected


def test_declared_values_are_tested_for_absence_only():
    def body():
        var = declared(Regcell("x", dtype=int))
        # An SDK variable refuses bool(); reading it must not ask.
        assert isinstance(var.vexa_value_exp, VexaVariable)
        var._stream_var = 0
        assert var.stream_var == 0

    record(body)


def test_declaring_again_keeps_an_earlier_stream_unless_a_new_one_is_asked():
    var = Regcell("x", dtype=int)

    def body():
        var.declare(False, True)
        first_stream = var.stream_var
        var.declare(False, False)
        assert var.stream_var is first_stream and var.vexa_value_exp.name == "v2"

    record(body)


# --- assignment ----------------------------------------------------------------------


def test_scalar_assignment_records_one_statement():
    def body():
        var = declared(Regcell("x", dtype=int))
        other = declared(Regcell("y", dtype=int))
        var.assign(5)
        var.assign(other.vexa_value_exp + 1)

    assert record(body) == lines(
        """
        v1 = declare(int, 0)
        v2 = declare(int, 0)
        assign(v1, 5)
        assign(v1, (v2 + 1))
        """
    )


@pytest.mark.parametrize("value, shown", [([1, 2], "[1, 2]"), ("text", "text"), (None, "None")])
def test_refused_assignment_is_wrapped_with_the_sdk_error_as_cause(value, shown):
    def body():
        var = declared(Regcell("x", dtype=int))
        with pytest.raises(VexaAssignmentException) as info:
            var.assign(value)
        error = info.value
        assert str(error) == f"Vexa failed to assign {shown} into x"
        assert error.target_name == "x" and error.value is value
        assert isinstance(error.__cause__, TypeError) and error.__suppress_context__

    assert record(body) == "v1 = declare(int, 0)\n"


def test_refused_expression_shows_in_its_sdk_text():
    def body():
        var = declared(Regcell("x", dtype=int))
        arr = declared(VexaArr("a", dtype=int, size=2))
        with pytest.raises(VexaAssignmentException, match=r"^Vexa failed to assign v2 into x$"):
            var.assign(arr.vexa_value_exp)

    record(body)


def test_refused_cell_assignment_names_the_array_and_the_value():
    def body():
        arr = declared(VexaArr("a", dtype=int, size=2))
        with pytest.raises(VexaAssignmentException) as info:
            arr.assign_single(1, [7])
        assert info.value.target_name == "a" and info.value.value == [7]

    record(body)


def test_lookup_of_the_sdk_assignment_is_guarded(monkeypatch):
    def body():
        var = declared(Regcell("x", dtype=int))
        monkeypatch.delattr(vexa, "assign")
        with pytest.raises(VexaAssignmentException) as info:
            var.assign(1)
        assert isinstance(info.value.__cause__, AttributeError)

    record(body)


@pytest.mark.parametrize("signal", [KeyboardInterrupt, SystemExit])
def test_interrupts_during_assignment_pass_unwrapped(monkeypatch, signal):
    def interrupted(*args):
        raise signal()

    def body():
        var = declared(Regcell("x", dtype=int))
        monkeypatch.setattr(vexa, "assign", interrupted)
        with pytest.raises(signal):
            var.assign(1)

    record(body)


def test_assignment_before_declaration_fails():
    with pytest.raises(FetchingUndeclaredVariableException, match="^Tried to operate on the variable 'x'.$"):
        Regcell("x", dtype=int).assign(1)
    with pytest.raises(FetchingUndeclaredVariableException):
        VexaArr("a", dtype=int, size=2).assign_single(0, 1)


def test_index_refused_by_the_sdk_is_not_wrapped():
    def body():
        arr = declared(VexaArr("a", dtype=int, size=2))
        with pytest.raises(IndexError):
            arr.assign_single(5, 1)

    record(body)


@pytest.mark.parametrize(
    "size, call, assigned",
    [
        (3, lambda arr: arr.assign([1, 2, 3, 4]), [(0, 1), (1, 2), (2, 3)]),
        (3, lambda arr: arr.assign([9]), [(0, 9)]),
        (3, lambda arr: arr.assign(()), []),
        (5, lambda arr: arr.assign_range([1, 2], start=4, stop=0, step=-2), [(4, 1), (2, 2)]),
        (3, lambda arr: arr.assign_range([7, 8], start=True), [(1, 7), (2, 8)]),
        (4, lambda arr: arr.assign_range((5, 6, 7), 1, 3), [(1, 5), (2, 6)]),
        (4, lambda arr: arr.assign_range(range(10, 13), 0, None, 2), [(0, 10), (2, 11)]),
    ],
)
def test_sequences_are_assigned_element_by_element(size, call, assigned):
    def body():
        call(declared(VexaArr("a", dtype=int, size=size)))

    text = record(body)
    expected = [f"v1 = declare(int, {[0] * size})"] + [f"assign(v1[{i}], {v})" for i, v in assigned]
    assert text.splitlines() == expected


def test_single_value_is_broadcast_by_an_sdk_loop():
    def body():
        arr = declared(VexaArr("a", dtype=int, size=8))
        bound = declared(Regcell("n", dtype=int))
        arr.assign(5)
        arr.assign_range(True, start=bound.vexa_value_exp - 3, stop=bound.vexa_value_exp)

    assert record(body) == lines(
        """
        v1 = declare(int, [0, 0, 0, 0, 0, 0, 0, 0])
        v2 = declare(int, 0)
        v3 = declare(int)
        for v3 = 0; (v3 < 8); v3 = (v3 + 1):
            assign(v1[v3], 5)
        v4 = declare(int)
        for v4 = (v2 - 3); (v4 < v2); v4 = (v4 + 1):
            assign(v1[v4], True)
        """
    )


def test_broadcast_loop_advances_by_the_step():
    def body():
        declared(VexaArr("a", dtype=int, size=6)).assign_range(1, step=2)

    assert "for v2 = 0; (v2 < 6); v2 = (v2 + 2):" in record(body)


@pytest.mark.parametrize(
    "bounds",
    [{"start": "expr"}, {"stop": "expr"}, {"step": "expr"}, {"start": 1.0}, {"step": None}],
)
def test_sequence_needs_host_integer_bounds(bounds):
    def body():
        arr = declared(VexaArr("a", dtype=int, size=3))
        index = declared(Regcell("i", dtype=int)).vexa_value_exp
        arguments = {key: index if value == "expr" else value for key, value in bounds.items()}
        with pytest.raises(TypeError, match="^Cannot dynamically assign values from pythonic list$"):
            arr.assign_range([1, 2], **arguments)

    assert record(body) == "v1 = declare(int, [0, 0, 0])\nv2 = declare(int, 0)\n"


def test_sequence_with_step_zero_assigns_nothing():
    def body():
        arr = declared(VexaArr("a", dtype=int, size=3))
        with pytest.raises(ValueError):
            arr.assign_range([1, 2], step=0)

    assert record(body) == "v1 = declare(int, [0, 0, 0])\n"


def test_failing_element_stops_the_walk_and_keeps_earlier_assignments():
    def body():
        arr = declared(VexaArr("a", dtype=int, size=4))
        with pytest.raises(VexaAssignmentException) as info:
            arr.assign([1, 2, "bad", 4])
        assert (info.value.target_name, info.value.value) == ("a", "bad")

    assert record(body) == "v1 = declare(int, [0, 0, 0, 0])\nassign(v1[0], 1)\nassign(v1[1], 2)\n"


def test_undeclared_array_fails_inside_the_broadcast_loop():
    arr = VexaArr("a", dtype=int, size=3)

    def body():
        arr.assign([])  # nothing paired: nothing read
        with pytest.raises(FetchingUndeclaredVariableException):
            arr.assign([1])
        with pytest.raises(FetchingUndeclaredVariableException):
            arr.assign(1)

    assert record(body) == "v1 = declare(int)\nfor v1 = 0; (v1 < 3); v1 = (v1 + 1):\n    pass\n"


# --- saving --------------------------------------------------------------------------


def test_scalar_save_records_the_value_and_keeps_the_stream_under_its_name():
    def body():
        declared(Regcell("x", dtype=int), input_stream=True, output_stream=True).save()

    assert record(body) == lines(
        """
        s1 = declare_stream()
        v1 = declare_input_stream(int, 'x', 0)
        advance_input_stream(v1)
        save(v1, s1)
        stream_processing:
            s1.save_all('x')
        """
    )


def test_array_save_walks_the_cells_in_an_sdk_loop():
    def body():
        declared(VexaArr("arr", dtype=bool, size=4), output_stream=True).save()

    assert record(body) == lines(
        """
        s1 = declare_stream()
        v1 = declare(bool, [False, False, False, False])
        v2 = declare(int)
        for v2 = 0; (v2 < 4); v2 = (v2 + 1):
            save(v1[v2], s1)
        stream_processing:
            s1.save_all('arr')
        """
    )


def test_save_without_stream_fails():
    def body():
        with pytest.raises(NoStreamVariableException, match="^No stream variable was declared for x.$"):
            declared(Regcell("x", dtype=int)).save()
        with pytest.raises(NoStreamVariableException):
            declared(VexaArr("a", dtype=int, size=2)).save()

    # The array's loop was opened before the stream was read.
    assert record(body) == lines(
        """
        v1 = declare(int, 0)
        v2 = declare(int, [0, 0])
        v3 = declare(int)
        for v3 = 0; (v3 < 2); v3 = (v3 + 1):
            pass
        """
    )


# --- operations dispatch through the object -------------------------------------------


class Calls(list):
    def note(self, *entry):
        self.append(entry)


@pytest.mark.parametrize("base", [Regcell, VexaArr])
def test_save_runs_the_object_own_steps(base):
    calls = Calls()

    class Spy(base):
        def _save_variable_to_stream(self):
            calls.note("value")

        def _save_all(self):
            calls.note("all")

    var = Spy("x", int, 2) if base is VexaArr else Spy("x", int)
    var.save()
    assert calls == [("value",), ("all",)]


def test_array_operations_dispatch_through_the_object():
    calls = Calls()

    class Shifted(VexaArr):
        def get_single_index(self, idx):
            calls.note("cell", idx)
            return super().get_single_index(idx + 1)

        def assign_range(self, value, start=0, stop=None, step=1):
            calls.note("range", value)
            return super().assign_range(value, start, self.size - 1, step)

        def _get_init_value(self):
            return [1] * self.size

    def body():
        arr = declared(Shifted("a", dtype=int, size=3))
        arr.assign([7, 8, 9])

    assert record(body) == "v1 = declare(int, [1, 1, 1])\nassign(v1[1], 7)\nassign(v1[2], 8)\n"
    assert calls == [("range", [7, 8, 9]), ("cell", 0), ("cell", 1)]


def test_scalar_assignment_goes_through_the_wrapped_assign():
    calls = Calls()

    class Spy(Regcell):
        def _exception_wrapped_assign(self, assignee, value):
            calls.note(str(assignee), value)

    record(lambda: declared(Spy("x", int)).assign(3))
    assert calls == [("v1", 3)]
