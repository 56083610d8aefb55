"""The operation catalogue: callables are checked against their keys, and calls resolve to a
callable with its positional argument tuple."""
import functools
import types
from collections import OrderedDict

import pytest

from orvane.configurations.callmark import Callmark, VaryingQubits
from orvane.configurations.deedbook import (
    Deedbook,
    KeywordArgumentWithNoDefault,
    NonVarPositionalLastArgument,
    NumberOfParametersMismatch,
    OperationDefinitionException,
    UnexpectedVarPositionalArgument,
    UnresolvableOperation,
    validate_identifier_operation_match,
)


def check(key, func):
    identifier = Callmark.create_from_string(key) if isinstance(key, str) else key
    validate_identifier_operation_match(identifier, func)


# --- callables of every shape, named for the parameter list they have -----------------------


def no_params():
    pass


def one(a):
    pass


def two(a, b):
    pass


def star(*qubits):
    pass


def one_then_star(duration, *qubits):
    pass


def one_with_trailing_default(q, extra=1):
    pass


def one_with_keyword_extras(q, *, option=1, **settings):
    pass


def one_with_positional_only_default(q, extra=1, /):
    pass


def only_defaults(flag=False):
    pass


def star_then_keyword_without_default(a, *qubits, required):
    pass


def default_before_star(flag=False, *qubits):
    pass


def param_default_before_star(duration, flag=False, *qubits):
    pass


def defaulted_param_then_star(duration=0, *qubits):
    pass


def two_defaults_before_star(duration=0, flag=False, *qubits):
    pass


class TestCallableCheck:
    @pytest.mark.parametrize(
        "key, func",
        [
            ("barrier", star),
            ("reset", star),
            ("delay", one_then_star),
            ("gphase", one_then_star),
            ("rz(theta) q;", two),
            ("cx q, r;", two),
            ("cx $0, q;", one),
            ("x $0;", no_params),
            ("measure $1;", no_params),
            ("delay[100ns] q;", two),
            # optional trailing parameters are never filled by a positional call
            ("h q;", one_with_trailing_default),
            ("x $0;", only_defaults),
            # keyword-only parameters with defaults and **kwargs are ignored
            ("h q;", one_with_keyword_extras),
            # a defaulted parameter before *args is counted: the duration fills it
            ("delay", defaulted_param_then_star),
        ],
    )
    def test_fitting_callables_pass(self, key, func):
        assert check(key, func) is None

    @pytest.mark.parametrize(
        "key, func, error, expected_args",
        [
            ("barrier", star_then_keyword_without_default, KeywordArgumentWithNoDefault, None),
            ("h q;", star_then_keyword_without_default, KeywordArgumentWithNoDefault, None),
            ("reset", no_params, NonVarPositionalLastArgument, None),
            ("barrier", only_defaults, NonVarPositionalLastArgument, None),
            ("barrier", one, NonVarPositionalLastArgument, None),
            ("cx $0, $1;", star, UnexpectedVarPositionalArgument, None),
            ("rz(t) q;", one_then_star, UnexpectedVarPositionalArgument, None),
            ("delay", star, NumberOfParametersMismatch, 2),
            ("barrier", one_then_star, NumberOfParametersMismatch, 1),
            ("x $0;", one, NumberOfParametersMismatch, 0),
            ("rz(t) q;", one, NumberOfParametersMismatch, 2),
            # a positional-only parameter is counted even with a default
            ("h q;", one_with_positional_only_default, NumberOfParametersMismatch, 1),
            # a defaulted parameter before *args would take the first argument
            ("barrier", default_before_star, NumberOfParametersMismatch, 1),
            ("delay", param_default_before_star, NumberOfParametersMismatch, 2),
            ("delay", two_defaults_before_star, NumberOfParametersMismatch, 2),
        ],
    )
    def test_misfitting_callables_are_refused(self, key, func, error, expected_args):
        with pytest.raises(error) as info:
            check(key, func)
        assert info.value._operation is func
        assert info.value._identifier.name == Callmark.create_from_string(key).name
        if expected_args is not None:
            assert info.value._expected_args == expected_args

    def test_defaulted_parameter_before_star_would_swallow_a_qubit(self):
        # Without refusal, a positional call on (3, 5) would hand qubit 3 to `flag`.
        seen = []

        def barrier(flag=False, *qubits):
            seen.append((flag, qubits))

        barrier(*(3, 5))
        assert seen == [(3, (5,))]
        with pytest.raises(NumberOfParametersMismatch):
            check("barrier", barrier)

    @pytest.mark.parametrize(
        "key, func, error, text",
        [
            (
                "barrier",
                one,
                NonVarPositionalLastArgument,
                "Operation 'barrier' is said to have a varying number of qubit inputs, so the given "
                "vexa-function (one) should have *args as its last parameter (The name 'args' is not "
                "mandatory).",
            ),
            (
                "barrier",
                star_then_keyword_without_default,
                KeywordArgumentWithNoDefault,
                "The vexa-function star_then_keyword_without_default has a keyword argument with no "
                "default value, so it cannot be set when beign called.",
            ),
            (
                "cx $0, $1;",
                star,
                UnexpectedVarPositionalArgument,
                "Operation 'cx' should not have a varying number of qubit inputs,but the given "
                "vexa-function (star) have an *args in its signature.",
            ),
            (
                "delay",
                star,
                NumberOfParametersMismatch,
                "Operation 'delay' is said to have 1 parameters and a varying number of parametric "
                "qubits,so the given vexa-function (star) should have 2 arguments.",
            ),
            (
                "U(a, b, c) q, $2, r;",
                one,
                NumberOfParametersMismatch,
                "Operation 'U' is said to have 3 parameters and 2 parametric qubits,so the given "
                "vexa-function (one) should have 5 arguments.",
            ),
        ],
    )
    def test_messages(self, key, func, error, text):
        with pytest.raises(error) as info:
            check(key, func)
        assert str(info.value) == text

    def test_errors_are_value_errors_of_one_family(self):
        for error in (
            NonVarPositionalLastArgument,
            KeywordArgumentWithNoDefault,
            UnexpectedVarPositionalArgument,
            NumberOfParametersMismatch,
        ):
            assert issubclass(error, OperationDefinitionException)
        assert issubclass(OperationDefinitionException, ValueError)

    def test_error_text_is_built_from_the_fields_when_shown(self):
        key = types.SimpleNamespace(name="a", number_of_params=1, is_varying_number_of_qubits=False,
                                    number_of_parametric_qubits=2)
        error = NumberOfParametersMismatch(key, one, expected_args=3.7)
        assert error._expected_args == 3 and type(error._expected_args) is int
        key.name, key.number_of_params = "b", 4
        assert str(error) == (
            "Operation 'b' is said to have 4 parameters and 2 parametric qubits,so the given "
            "vexa-function (one) should have 3 arguments."
        )

    def test_expected_args_must_be_a_number(self):
        with pytest.raises(TypeError, match=r"^Argument 'expected_args' has incorrect type \(expected int, got str\)"):
            NumberOfParametersMismatch(Callmark("x"), one, "3")

    def test_inspection_errors_reach_the_caller(self):
        with pytest.raises(TypeError):
            check("x $0;", 42)


class Gates:
    """Operation callables that are bound methods and callable objects."""

    def rz(self, theta, qubit):
        return ("rz", theta, qubit)

    def barrier(self, *qubits):
        return ("barrier", qubits)

    def __call__(self, qubit):
        return ("call", qubit)


class Emitter:
    def __call__(self, *qubits):
        return qubits


class TestCallableKinds:
    @pytest.mark.parametrize(
        "key, func",
        [
            ("rz(t) q;", Gates().rz),
            ("barrier", Gates().barrier),
            ("h q;", Gates()),
            ("reset", Emitter()),
            ("rz(t) q;", functools.partial(two)),
            ("h q;", functools.partial(two, 0.5)),
            ("x $0;", functools.partial(one, a=1)),
            ("delay", functools.partial(one_then_star)),
        ],
    )
    def test_signature_as_the_call_sees_it(self, key, func):
        check(key, func)

    @pytest.mark.parametrize(
        "key, func",
        [
            ("rz(t) q;", Gates().barrier),
            ("h q;", functools.partial(two, 0.5, 1)),
            ("barrier", Gates()),
        ],
    )
    def test_misfits_are_refused(self, key, func):
        with pytest.raises(OperationDefinitionException):
            check(key, func)

    @pytest.mark.parametrize(
        "func",
        [functools.partial(two, 1, 2), Emitter(), Gates()],
    )
    def test_message_of_a_callable_without_name_uses_its_text(self, func):
        with pytest.raises(OperationDefinitionException) as info:
            check("cx q, r;", func)
        assert f"vexa-function ({func!r})" in str(info.value)

    def test_message_of_a_bound_method_uses_its_name(self):
        with pytest.raises(NonVarPositionalLastArgument) as info:
            check("reset", Gates().rz)
        assert "vexa-function (rz)" in str(info.value)


# --- the catalogue ---------------------------------------------------------------------------


def h(q):
    return ("h", q)


def h0():
    return ("h0",)


def rz(theta, q):
    return ("rz", theta, q)


def rz_two(a, b, q):
    return ("rz2", a, b, q)


def cx(control, target):
    return ("cx", control, target)


def cx_fixed_target(control):
    return ("cx1", control)


def barrier(*qubits):
    return ("barrier", qubits)


def delay(duration, *qubits):
    return ("delay", duration, qubits)


def measure():
    return ("measure",)


@pytest.fixture
def catalogue():
    return Deedbook(
        {
            "h q;": h,
            "h $0;": h0,  # registered after the any-qubit key: never chosen
            "rz(t) q;": rz,
            "rz(a, b) q;": rz_two,
            "cx q, $3;": cx_fixed_target,
            "cx a, b;": cx,
            "barrier": barrier,
            "delay": delay,
            "measure $1;": measure,
        }
    )


class TestResolution:
    @pytest.mark.parametrize(
        "name, qubits, params, func, arguments",
        [
            ("h", (5,), (), h, (5,)),
            ("h", (0,), (), h, (0,)),
            ("rz", (2,), ("theta",), rz, ("theta", 2)),
            ("rz", (2,), (0.1, 0.2), rz_two, (0.1, 0.2, 2)),
            ("cx", (7, 3), (), cx_fixed_target, (7,)),
            ("cx", (3, 7), (), cx, (3, 7)),
            ("barrier", (), (), barrier, ()),
            ("barrier", (4, 1, 4), (), barrier, (4, 1, 4)),
            ("delay", (0, 1), (100,), delay, (100, 0, 1)),
            ("measure", (1,), (), measure, ()),
        ],
    )
    def test_call_resolves_to_callable_and_arguments(self, catalogue, name, qubits, params, func, arguments):
        result = catalogue.resolve_operation(name, qubits, *params)
        assert type(result) is tuple and len(result) == 2
        assert result[0] is func
        assert result[1] == arguments and type(result[1]) is tuple

    @pytest.mark.parametrize(
        "name, qubits, params",
        [
            ("x", (0,), ()),
            ("H", (0,), ()),
            ("h", (0, 1), ()),
            ("h", (0,), (1,)),
            ("rz", (0,), ()),
            ("measure", (2,), ()),
            ("delay", (0,), ()),
        ],
    )
    def test_call_that_no_key_accepts(self, catalogue, name, qubits, params):
        with pytest.raises(UnresolvableOperation) as info:
            catalogue.resolve_operation(name, qubits, *params)
        assert str(info.value).startswith("Not found relevant operation for ")
        assert type(info.value) is UnresolvableOperation

    def test_parameters_pass_untouched(self):
        marker = object()
        book = Deedbook({"rz(t) q;": rz})
        func, arguments = book.resolve_operation("rz", (4,), marker)
        assert arguments[0] is marker

    def test_registration_order_decides(self):
        exact, anyq = Callmark("h", 0, (0,)), Callmark("h", number_of_parametric_qubits=1)
        first = Deedbook({exact: h0, anyq: h})
        assert first.resolve_operation("h", (0,)) == (h0, ())
        assert first.resolve_operation("h", (1,)) == (h, (1,))

    def test_keys_of_a_mixed_pattern(self):
        from orvane.configurations.callmark import RegularQubitsPattern
        from orvane.configurations.coresite import AllQubitsValues, ExactQubitPattern

        pattern = RegularQubitsPattern((ExactQubitPattern(2), AllQubitsValues(), ExactQubitPattern(0), AllQubitsValues()))
        book = Deedbook({Callmark("ccz", 1, pattern): rz_two})
        assert book.resolve_operation("ccz", (2, 9, 0, 8), "p") == (rz_two, ("p", 9, 8))

    @pytest.mark.parametrize(
        "name, qubits, argument",
        [(b"h", (0,), "name"), ("h", [0], "coresites"), ("h", 0, "coresites")],
    )
    def test_argument_types(self, catalogue, name, qubits, argument):
        with pytest.raises(TypeError, match=f"^Argument '{argument}' has incorrect type"):
            catalogue.resolve_operation(name, qubits)

    def test_tuple_subclass_is_refused(self, catalogue):
        class Qubits(tuple):
            pass

        with pytest.raises(TypeError, match="^Argument 'coresites' has incorrect type"):
            catalogue.resolve_operation("h", Qubits((0,)))


class TestCatalogue:
    def test_empty_catalogue(self):
        book = Deedbook({})
        assert book.available_identifiers == set()
        with pytest.raises(UnresolvableOperation):
            book.resolve_operation("barrier", ())

    def test_available_identifiers_is_a_new_set_of_every_key(self):
        key = Callmark("h", number_of_parametric_qubits=1)
        book = Deedbook({"h q;": h, key: h, "barrier": barrier})
        first = book.available_identifiers
        assert len(first) == 3 and key in first
        assert sorted(k.name for k in first) == ["barrier", "h", "h"]
        first.clear()
        assert len(book.available_identifiers) == 3
        assert book.available_identifiers is not book.available_identifiers

    def test_catalogue_keeps_no_reference_to_the_mapping(self):
        mapping = {"h q;": h}
        book = Deedbook(mapping)
        mapping["x q;"] = h
        mapping["h q;"] = rz
        assert [k.name for k in book.available_identifiers] == ["h"]
        assert book.resolve_operation("h", (0,)) == (h, (0,))
        with pytest.raises(UnresolvableOperation):
            book.resolve_operation("x", (0,))

    def test_callmark_keys_are_used_as_given(self):
        key = Callmark("my_func", 2)
        book = Deedbook({key: two})
        assert book.available_identifiers == {key}
        assert book._create_identifier(key) is key
        assert book.resolve_operation("my_func", (), 1, 2) == (two, (1, 2))

    def test_other_mappings_are_walked_through_items(self):
        book = Deedbook(OrderedDict([("h q;", h), ("barrier", barrier)]))
        assert book.resolve_operation("barrier", (1,)) == (barrier, (1,))
        proxy = Deedbook(types.MappingProxyType({"h q;": h}))
        assert proxy.resolve_operation("h", (1,)) == (h, (1,))

    def test_first_failing_entry_ends_construction(self):
        calls = []

        class Recording(dict):
            def items(self):
                for item in super().items():
                    calls.append(item[0])
                    yield item

        mapping = Recording({"h q;": h, "barrier": barrier, "x q;": two, "y q;": one, "z q;": star})
        with pytest.raises(NumberOfParametersMismatch) as info:
            Deedbook(mapping)
        assert info.value._operation is two
        assert calls == ["h q;", "barrier", "x q;"]

    @pytest.mark.parametrize(
        "key, error, text",
        [
            ("x $0; y $1;", AssertionError, "Definition should have one statement"),
            ("x q[0];", ValueError, "Qubit should be of type identifier - explicit ('$0') of implicit (a name)."),
            ("barrier $0;", NotImplementedError, None),
        ],
    )
    def test_key_string_errors_reach_the_caller(self, key, error, text):
        with pytest.raises(error) as info:
            Deedbook({"h q;": h, key: no_params})
        if text is not None:
            assert str(info.value) == text

    def test_name_index_groups_keys_in_registration_order(self, catalogue):
        keys = catalogue._name_to_identifiers["h"]
        assert type(keys) is tuple and [catalogue._operations[k] for k in keys] == [h, h0]
        assert "x" not in catalogue._name_to_identifiers

    def test_varying_key_hands_over_every_qubit(self):
        book = Deedbook({Callmark("reset", 0, VaryingQubits()): star})
        qubits = (2, 2, 0)
        assert book.resolve_operation("reset", qubits) == (star, (2, 2, 0))
