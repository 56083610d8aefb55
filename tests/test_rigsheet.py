"""The hardware description: calls on supported qubits resolve to the callable, its full argument
tuple and the control elements to align; bad descriptions and calls are refused."""
import dataclasses
import functools
import types

import pytest

from orvane.configurations.callmark import Callmark
from orvane.configurations.deedbook import (
    Deedbook,
    KeywordArgumentWithNoDefault,
    NonVarPositionalLastArgument,
    NumberOfParametersMismatch,
    UnexpectedVarPositionalArgument,
    UnresolvableOperation,
)
from orvane.configurations.rigsheet import NotSupportedQubits, ResolvedOperation, Rigsheet


class Lab:
    """A small machine whose operation callables record their calls, as bound methods, a
    partial and a callable object."""

    def __init__(self):
        self.log = []

    def rx(self, angle, qubit):
        self.log.append(("rx", angle, qubit))

    def cz(self, control, target):
        self.log.append(("cz", control, target))

    def measure(self, qubit):
        self.log.append(("measure", qubit))
        return f"m{qubit}"

    def barrier(self, *qubits):
        self.log.append(("barrier", qubits))

    def pulse(self, name, duration, *qubits):
        self.log.append((name, duration, qubits))


class ResetAll:
    def __init__(self, log):
        self.log = log

    def __call__(self, *qubits):
        self.log.append(("reset", qubits))


def readout_gain(gain):
    return gain


QUBITS = {
    0: ("q0_xy", "q0_readout"),
    1: ("q1_xy", "coupler_01", "q1_readout"),
    2: ("q2_xy",),
    5: ("coupler_01", "q5_xy"),
}


@pytest.fixture
def lab():
    return Lab()


@pytest.fixture
def rigsheet(lab):
    return Rigsheet(
        {
            "rx(theta) q;": lab.rx,
            "cz a, b;": lab.cz,
            "measure q;": lab.measure,
            "barrier": lab.barrier,
            "delay": functools.partial(lab.pulse, "delay"),
            "reset": ResetAll(lab.log),
            Callmark("readout_gain", 1): readout_gain,
        },
        QUBITS,
    )


class TestResolution:
    @pytest.mark.parametrize(
        "name, qubits, params, arguments, elements",
        [
            ("rx", (2,), (0.5,), (0.5, 2), ("q2_xy",)),
            ("rx", (0,), ("angle",), ("angle", 0), ("q0_readout", "q0_xy")),
            ("cz", (1, 5), (), (1, 5), ("coupler_01", "q1_readout", "q1_xy", "q5_xy")),
            ("cz", (5, 1), (), (5, 1), ("coupler_01", "q1_readout", "q1_xy", "q5_xy")),
            ("measure", (0,), (), (0,), ("q0_readout", "q0_xy")),
            ("barrier", (), (), (), ()),
            ("barrier", (2, 0, 2), (), (2, 0, 2), ("q0_readout", "q0_xy", "q2_xy")),
            ("delay", (5, 2), (16,), (16, 5, 2), ("coupler_01", "q2_xy", "q5_xy")),
            ("delay", (), (16,), (16,), ()),
            ("reset", (1,), (), (1,), ("coupler_01", "q1_readout", "q1_xy")),
            ("readout_gain", (), (0.25,), (0.25,), ()),
        ],
    )
    def test_resolved_operation(self, rigsheet, name, qubits, params, arguments, elements):
        resolved = rigsheet.resolve_operation(name, qubits, *params)
        assert type(resolved) is ResolvedOperation
        assert resolved.params == arguments and type(resolved.params) is tuple
        assert resolved.elements_to_align == elements and type(resolved.elements_to_align) is tuple

    def test_resolved_callables_run_as_code_generation_runs_them(self, rigsheet, lab):
        calls = [("rx", (2,), (0.5,)), ("cz", (1, 5), ()), ("barrier", (0, 1), ()),
                 ("delay", (2,), (16,)), ("reset", (0, 5), ())]
        for name, qubits, params in calls:
            resolved = rigsheet.resolve_operation(name, qubits, *params)
            assert resolved.func(*resolved.params) is None
        measured = rigsheet.resolve_operation("measure", (1,))
        assert measured.func(*measured.params) == "m1"
        assert lab.log == [
            ("rx", 0.5, 2),
            ("cz", 1, 5),
            ("barrier", (0, 1)),
            ("delay", 16, (2,)),
            ("reset", (0, 5)),
            ("measure", 1),
        ]

    def test_func_is_the_callers_object(self, lab):
        reset = ResetAll(lab.log)
        rigsheet = Rigsheet({"reset": reset}, QUBITS)
        assert rigsheet.resolve_operation("reset", (0,)).func is reset

    def test_parameters_are_passed_as_given(self, rigsheet):
        angle = object()
        assert rigsheet.resolve_operation("rx", (0,), angle).params[0] is angle


class TestRefusedCalls:
    @pytest.mark.parametrize(
        "qubit_map, name, qubits, text",
        [
            (
                {0: ("a",), 1: ("b",), 2: ("c",)},
                "x",
                (0, 7),
                "Operation 'x' is operating on qubits (0, 7). Some of these qubits are not supported. "
                "Supported qubits - (0, 1, 2).",
            ),
            (
                {5: ("a",)},
                "rx",
                (3,),
                "Operation 'rx' is operating on qubits (3,). Some of these qubits are not supported. "
                "Supported qubits - (5,).",
            ),
            (
                {},
                "barrier",
                (0,),
                "Operation 'barrier' is operating on qubits (0,). Some of these qubits are not supported. "
                "Supported qubits - ().",
            ),
            (
                {12: ("a",), 3: ("b",), 7: ("c",)},
                "cz",
                (3, 4, 3),
                "Operation 'cz' is operating on qubits (3, 4, 3). Some of these qubits are not supported. "
                "Supported qubits - (3, 7, 12).",
            ),
        ],
    )
    def test_unsupported_qubits(self, lab, qubit_map, name, qubits, text):
        rigsheet = Rigsheet({"barrier": lab.barrier}, qubit_map)
        with pytest.raises(NotSupportedQubits) as info:
            rigsheet.resolve_operation(name, qubits)
        assert str(info.value) == text
        assert info.value.name == name and info.value.called_qubits is qubits
        assert info.value.supported_qubits == set(qubit_map)
        assert isinstance(info.value, UnresolvableOperation)

    def test_unsupported_qubit_wins_over_unknown_operation(self, rigsheet):
        with pytest.raises(NotSupportedQubits):
            rigsheet.resolve_operation("nope", (9,))

    @pytest.mark.parametrize(
        "name, qubits, params",
        [("nope", (0,), ()), ("rx", (0,), ()), ("rx", (0, 1), (0.5,)), ("readout_gain", (0,), (1,))],
    )
    def test_call_that_no_key_accepts(self, rigsheet, name, qubits, params):
        with pytest.raises(UnresolvableOperation) as info:
            rigsheet.resolve_operation(name, qubits, *params)
        assert type(info.value) is UnresolvableOperation

    @pytest.mark.parametrize(
        "name, qubits, argument",
        [(None, (0,), "name"), ("rx", [0], "qubit_indices"), ("rx", 0, "qubit_indices")],
    )
    def test_argument_types(self, rigsheet, name, qubits, argument):
        with pytest.raises(TypeError, match=f"^Argument '{argument}' has incorrect type"):
            rigsheet.resolve_operation(name, qubits, 0.5)

    def test_later_changes_of_the_qubit_map_are_seen(self, lab):
        qubit_map = {0: ("a",)}
        rigsheet = Rigsheet({"barrier": lab.barrier}, qubit_map)
        with pytest.raises(NotSupportedQubits):
            rigsheet.resolve_operation("barrier", (1,))
        qubit_map[1] = ("b",)
        assert rigsheet.resolve_operation("barrier", (0, 1)).elements_to_align == ("a", "b")
        assert rigsheet._supported_qubit_indices == {0, 1}
        assert rigsheet.coresites is qubit_map

    def test_the_qubit_checks_and_elements_are_looked_up_on_the_object(self, lab):
        class Narrow(Rigsheet):
            @property
            def _supported_qubit_indices(self):
                return {0}

            def get_elements_to_align(self, coresites):
                return ("own",) + coresites

        narrow = Narrow({"barrier": lab.barrier}, {0: ("a",), 1: ("b",)})
        with pytest.raises(NotSupportedQubits, match=r"Supported qubits - \(0,\)\.$"):
            narrow.resolve_operation("barrier", (0, 1))
        assert narrow.resolve_operation("barrier", (0,)).elements_to_align == ("own", 0)
        plain = Rigsheet({"barrier": lab.barrier}, {0: ("a",), 1: ("b",)})
        plain.get_elements_to_align = lambda coresites: "instance's"
        assert plain.resolve_operation("barrier", (0, 1)).elements_to_align == "instance's"

    def test_a_qubit_map_that_is_not_a_dict_is_read_through_its_keys(self, lab):
        class Keys(dict):
            def keys(self):
                return [0]

        rigsheet = Rigsheet({"barrier": lab.barrier}, Keys({0: ("a",), 1: ("b",)}))
        with pytest.raises(NotSupportedQubits):
            rigsheet.resolve_operation("barrier", (1,))
        assert rigsheet.resolve_operation("barrier", (0,)).elements_to_align == ("a",)

    def test_an_unhashable_index_is_refused_before_any_lookup(self, lab):
        rigsheet = Rigsheet({"barrier": lab.barrier}, {0: ("a",)})
        with pytest.raises(TypeError, match="unhashable type: 'list'"):
            rigsheet.resolve_operation("barrier", (7, []))


def no_params():
    pass


def star(*qubits):
    pass


def kw_required(*qubits, strength):
    pass


class TestRefusedDescriptions:
    @pytest.mark.parametrize(
        "operations, error, text",
        [
            (
                {"barrier": no_params},
                NonVarPositionalLastArgument,
                "Operation 'barrier' is said to have a varying number of qubit inputs, so the given "
                "vexa-function (no_params) should have *args as its last parameter (The name 'args' is "
                "not mandatory).",
            ),
            (
                {"reset": kw_required},
                KeywordArgumentWithNoDefault,
                "The vexa-function kw_required has a keyword argument with no default value, so it "
                "cannot be set when beign called.",
            ),
            (
                {"h q;": star},
                UnexpectedVarPositionalArgument,
                "Operation 'h' should not have a varying number of qubit inputs,but the given "
                "vexa-function (star) have an *args in its signature.",
            ),
            (
                {"rx(theta) $0;": no_params},
                NumberOfParametersMismatch,
                "Operation 'rx' is said to have 1 parameters and 0 parametric qubits,so the given "
                "vexa-function (no_params) should have 1 arguments.",
            ),
            (
                {"gphase": star},
                NumberOfParametersMismatch,
                "Operation 'gphase' is said to have 1 parameters and a varying number of parametric "
                "qubits,so the given vexa-function (star) should have 2 arguments.",
            ),
            (
                {"measure q; measure r;": no_params},
                AssertionError,
                "Definition should have one statement",
            ),
            (
                {"cz q[0], q[1];": no_params},
                ValueError,
                "Qubit should be of type identifier - explicit ('$0') of implicit (a name).",
            ),
        ],
    )
    def test_bad_description_is_refused(self, operations, error, text):
        with pytest.raises(error) as info:
            Rigsheet(operations, QUBITS)
        assert type(info.value) is error
        assert str(info.value) == text

    def test_partial_without_name_is_named_by_its_text(self, lab):
        pulse = functools.partial(lab.pulse, "delay", 16)
        with pytest.raises(NonVarPositionalLastArgument) as info:
            Rigsheet({"reset": functools.partial(lab.rx, 0.5)}, QUBITS)
        assert "(functools.partial(<bound method Lab.rx of " in str(info.value)
        with pytest.raises(NumberOfParametersMismatch) as info:
            Rigsheet({"delay": pulse}, QUBITS)
        assert f"vexa-function ({pulse!r}) should have 2 arguments." in str(info.value)

    def test_defaulted_parameter_before_star_is_refused(self):
        def barrier(flag=False, *qubits):
            pass

        with pytest.raises(NumberOfParametersMismatch) as info:
            Rigsheet({"barrier": barrier}, QUBITS)
        assert str(info.value) == (
            "Operation 'barrier' is said to have 0 parameters and a varying number of parametric "
            "qubits,so the given vexa-function (barrier) should have 1 arguments."
        )


class Text(str):
    pass


class TestConstruction:
    @pytest.mark.parametrize(
        "qubit_map, text",
        [
            ({0: "q0.xy"}, "Elements of qubit 0 should be a tuple of element names, got str 'q0.xy'"),
            ({0: ("q0.xy",), 7: b"q7.xy"},
             "Elements of qubit 7 should be a tuple of element names, got bytes b'q7.xy'"),
            (types.MappingProxyType({3: Text("q3")}),
             "Elements of qubit 3 should be a tuple of element names, got Text 'q3'"),
        ],
    )
    def test_elements_written_as_one_text_are_refused_naming_the_qubit(self, lab, qubit_map, text):
        with pytest.raises(TypeError) as info:
            Rigsheet({"barrier": lab.barrier}, qubit_map)
        assert str(info.value) == text

    @pytest.mark.parametrize("elements", [("q0.xy", "q0.ro"), ["q0.xy", "q0.ro"]])
    def test_elements_as_a_tuple_or_a_list_are_names(self, lab, elements):
        rigsheet = Rigsheet({"barrier": lab.barrier}, {0: elements})
        assert rigsheet.resolve_operation("barrier", (0,)).elements_to_align == ("q0.ro", "q0.xy")

    def test_deedbook_is_shared(self, lab):
        book = Deedbook({"barrier": lab.barrier})
        qubit_map = {0: ("a",)}
        rigsheet = Rigsheet(quantum_deedbook=book, coresites=qubit_map)
        assert rigsheet.quantum_deedbook is book and rigsheet.coresites is qubit_map

    def test_dictionary_becomes_a_new_catalogue(self, lab):
        rigsheet = Rigsheet({"barrier": lab.barrier}, {})
        assert type(rigsheet.quantum_deedbook) is Deedbook
        assert [k.name for k in rigsheet.quantum_deedbook.available_identifiers] == ["barrier"]

    def test_empty_dictionary_resolves_nothing(self):
        rigsheet = Rigsheet({}, QUBITS)
        with pytest.raises(UnresolvableOperation):
            rigsheet.resolve_operation("barrier", ())

    def test_other_catalogue_objects_fail_at_first_use(self):
        rigsheet = Rigsheet(None, QUBITS)
        with pytest.raises(AttributeError):
            rigsheet.resolve_operation("barrier", ())


class TestElementsToAlign:
    @pytest.mark.parametrize(
        "qubits, elements",
        [
            ((), ()),
            ((2,), ("q2_xy",)),
            ((1, 5), ("coupler_01", "q1_readout", "q1_xy", "q5_xy")),
            ((5, 5), ("coupler_01", "q5_xy")),
        ],
    )
    def test_sorted_without_repeats(self, rigsheet, qubits, elements):
        assert rigsheet.get_elements_to_align(qubits) == elements

    def test_refusals(self, rigsheet):
        with pytest.raises(TypeError, match="^Argument 'coresites' has incorrect type"):
            rigsheet.get_elements_to_align([0])
        with pytest.raises(KeyError):
            rigsheet.get_elements_to_align((0, 9))


class TestRecords:
    def test_resolved_operation_is_a_mutable_record(self):
        fields = [f.name for f in dataclasses.fields(ResolvedOperation)]
        assert fields == ["func", "params", "elements_to_align"]
        first = ResolvedOperation(no_params, (1,), ("a",))
        assert first == ResolvedOperation(func=no_params, params=(1,), elements_to_align=("a",))
        first.params = (2,)
        assert first.params == (2,)
        with pytest.raises(TypeError):
            hash(first)

    @pytest.mark.parametrize(
        "args, argument",
        [
            ((b"x", (0,), {0}), "operation_name"),
            (("x", [0], {0}), "called_qubits"),
            (("x", (0,), frozenset({0})), "supported_qubits"),
            (("x", (0,), [0]), "supported_qubits"),
        ],
    )
    def test_not_supported_qubits_takes_exact_types(self, args, argument):
        with pytest.raises(TypeError, match=f"^Argument '{argument}' has incorrect type"):
            NotSupportedQubits(*args)

    def test_not_supported_qubits_fields(self):
        error = NotSupportedQubits(operation_name="x", called_qubits=(1,), supported_qubits={2, 0})
        assert (error.name, error.called_qubits, error.supported_qubits) == ("x", (1,), {0, 2})
        assert str(error).endswith("Supported qubits - (0, 2).")
