import math
import typing

import pytest
from openqasm3 import ast
from openqasm3.parser import QASM3ParsingError, parse

from orvane.configurations import callmark
from orvane.configurations.callmark import (
    Callmark,
    OperationCandidate,
    QubitsPattern,
    RegularQubitsPattern,
    VaryingQubits,
)
from orvane.configurations.coresite import AllQubitsValues, ExactQubitPattern

ANY = None
VARYING = "varying"
OPERAND_TEXT = "Qubit should be of type identifier - explicit ('$0') of implicit (a name)."


def regular(*positions):
    """A pattern from a shorthand: an index is an exact position, ANY an open one."""
    return RegularQubitsPattern(
        tuple(AllQubitsValues() if p is ANY else ExactQubitPattern(p) for p in positions)
    )


def shape(pattern):
    """The shorthand of a pattern, to compare patterns built apart."""
    if isinstance(pattern, VaryingQubits):
        return VARYING
    return tuple(ANY if isinstance(p, AllQubitsValues) else p._value for p in pattern._pattern)


def call(name, params=0, qubits=()):
    return OperationCandidate(name, number_of_params=params, qubits=qubits)


def test_qubits_input_alias():
    assert callmark.QubitsInput == typing.Tuple[int, ...]


class TestRegularQubitsPattern:
    @pytest.mark.parametrize(
        "positions, qubits, expected",
        [
            ((), (), True),
            ((), (0,), False),
            ((ANY, ANY), (1,), False),
            ((ANY, ANY), (1, 2, 3), False),
            ((4, ANY), (4, 7), True),
            ((4, ANY), (4, 4), True),
            ((4, ANY), (7, 4), False),
            ((0, 1), (0, 1), True),
            ((0, 1), (1, 0), False),
        ],
    )
    def test_matches_position_by_position(self, positions, qubits, expected):
        assert regular(*positions).matches(qubits) is expected

    def test_matching_stops_at_the_first_refusing_position(self):
        asked = []

        class Recording(ExactQubitPattern):
            def matches(self, other):
                asked.append(self._value)
                return super().matches(other)

        pattern = RegularQubitsPattern((Recording(0), Recording(1), Recording(2)))
        assert not pattern.matches((0, 5, 2))
        assert asked == [0, 1]
        asked.clear()
        assert not pattern.matches((0, 1))
        assert asked == []

    @pytest.mark.parametrize(
        "positions, qubits, parametric",
        [
            ((), (), ()),
            ((4, ANY), (4, 7), (7,)),
            ((ANY, ANY), (3, 1), (3, 1)),
            ((2, ANY, 0, ANY), (2, 9, 0, 8), (9, 8)),
            ((0, 1), (0, 1), ()),
        ],
    )
    def test_parametric_qubits_keep_call_order(self, positions, qubits, parametric):
        pattern = regular(*positions)
        assert pattern.get_parametric_qubits(qubits) == parametric
        assert type(pattern.get_parametric_qubits(qubits)) is tuple
        assert pattern.number_of_parametric_qubits == len(parametric)

    def test_lengths_are_read_pattern_first_to_match_and_call_first_to_pick(self):
        order = []

        class Pattern(RegularQubitsPattern):
            def __len__(self):
                order.append("pattern")
                return super().__len__()

        class Qubits(tuple):
            def __len__(self):
                order.append("call")
                return super().__len__()

        pattern = Pattern((AllQubitsValues(),))
        pattern.matches(Qubits((1,)))
        assert order == ["pattern", "call"]
        order.clear()
        pattern.get_parametric_qubits(Qubits((1,)))
        assert order == ["call", "pattern"]

    def test_parametric_qubits_of_another_length_fail_the_assertion(self):
        with pytest.raises(AssertionError) as info:
            regular(ANY, ANY, ANY).get_parametric_qubits((1, 2))
        assert str(info.value) == ""

    def test_subclass_of_any_position_counts_as_parametric(self):
        class Open(AllQubitsValues):
            pass

        pattern = RegularQubitsPattern((Open(), ExactQubitPattern(1)))
        assert pattern.number_of_parametric_qubits == 1
        assert pattern.get_parametric_qubits((5, 1)) == (5,)

    def test_length_and_text(self):
        assert len(regular(0, ANY)) == 2
        assert repr(regular(0, 1)) == (
            "RegularQubitsPattern((ExactQubitPattern(0), ExactQubitPattern(1)))"
        )
        assert repr(regular(5)) == "RegularQubitsPattern((ExactQubitPattern(5),))"
        assert repr(regular()) == "RegularQubitsPattern(())"
        any_position = AllQubitsValues()
        assert repr(RegularQubitsPattern((any_position,))) == (
            f"RegularQubitsPattern(({object.__repr__(any_position)},))"
        )

    def test_stores_the_tuple_itself(self):
        positions = (ExactQubitPattern(1),)
        assert RegularQubitsPattern(positions)._pattern is positions

    class Positions(tuple):
        pass

    @pytest.mark.parametrize(
        "value, given", [([], "list"), (None, "NoneType"), (Positions(), "Positions")]
    )
    def test_refuses_anything_but_an_exact_tuple(self, value, given):
        with pytest.raises(TypeError) as info:
            RegularQubitsPattern(value)
        assert str(info.value).startswith(
            f"Argument 'pattern' has incorrect type (expected tuple, got {given})"
        )


class TestVaryingQubits:
    @pytest.mark.parametrize("qubits", [(), (0,), (3, 3, 1), tuple(range(50))])
    def test_matches_every_call_and_hands_back_the_same_tuple(self, qubits):
        pattern = VaryingQubits()
        assert pattern.matches(qubits) is True
        assert pattern.get_parametric_qubits(qubits) is qubits

    def test_has_default_text_no_length_and_no_count(self):
        pattern = VaryingQubits()
        assert repr(pattern).startswith("<orvane.configurations.callmark.VaryingQubits object at ")
        with pytest.raises(TypeError):
            len(pattern)
        assert not hasattr(pattern, "number_of_parametric_qubits")


def test_qubits_pattern_needs_both_operations():
    assert issubclass(RegularQubitsPattern, QubitsPattern)
    assert issubclass(VaryingQubits, QubitsPattern)
    with pytest.raises(TypeError):
        QubitsPattern()

    class OnlyMatches(QubitsPattern):
        def matches(self, other):
            return True

    with pytest.raises(TypeError):
        OnlyMatches()

    class Complete(OnlyMatches):
        def get_parametric_qubits(self, qubits):
            return qubits[:1]

    assert Callmark("g", qubits_pattern=Complete()).get_parametric_qubits((4, 5)) == (4,)


class TestOperationCandidate:
    def test_fields_defaults_and_keywords(self):
        candidate = OperationCandidate("rz")
        assert vars(candidate) == {"name": "rz", "number_of_params": 0, "qubits": ()}
        qubits = [1, 2]
        candidate = OperationCandidate("cx", qubits=qubits, number_of_params=2.7)
        assert candidate.number_of_params == 2 and type(candidate.number_of_params) is int
        assert candidate.qubits is qubits

    def test_text_names_the_call(self):
        assert repr(OperationCandidate("rz", 1, (0,))) == (
            "OperationCandidate(name=rz, number_of_params=1, qubits=(0,))"
        )

    def test_compares_by_identity(self):
        assert OperationCandidate("x") != OperationCandidate("x")
        assert len({OperationCandidate("x"), OperationCandidate("x")}) == 2

    @pytest.mark.parametrize(
        "args, message",
        [
            ((b"x",), "Argument 'name' has incorrect type (expected str, got bytes)"),
            (("x", "2"), "Argument 'number_of_params' has incorrect type (expected int, got str)"),
            (
                ("x", None),
                "Argument 'number_of_params' has incorrect type (expected int, got NoneType)",
            ),
        ],
    )
    def test_refuses_wrong_types(self, args, message):
        with pytest.raises(TypeError) as info:
            OperationCandidate(*args)
        assert str(info.value) == message


class TestCallmarkConstruction:
    @pytest.mark.parametrize(
        "kwargs, expected_shape",
        [
            ({}, ()),
            ({"qubits_pattern": (0, 1)}, (0, 1)),
            ({"number_of_parametric_qubits": 2}, (ANY, ANY)),
            ({"number_of_parametric_qubits": 2.9}, (ANY, ANY)),
            ({"number_of_parametric_qubits": 0}, ()),
            ({"number_of_parametric_qubits": -2}, ()),
            ({"number_of_parametric_qubits": None, "qubits_pattern": (3,)}, (3,)),
        ],
    )
    def test_builds_its_pattern(self, kwargs, expected_shape):
        key = Callmark("g", **kwargs)
        assert type(key.qubits_pattern) is RegularQubitsPattern
        assert shape(key.qubits_pattern) == expected_shape

    def test_count_too_large_to_allocate_is_memory_error(self):
        with pytest.raises(MemoryError):
            Callmark("x", number_of_parametric_qubits=2**40)

    def test_keeps_a_given_pattern_object(self):
        pattern = regular(0, ANY)
        assert Callmark("g", 0, pattern).qubits_pattern is pattern
        varying = VaryingQubits()
        assert Callmark("g", qubits_pattern=varying).qubits_pattern is varying

    def test_tuple_subclass_of_indices_becomes_exact_positions(self):
        class Indices(tuple):
            pass

        assert shape(Callmark("g", qubits_pattern=Indices((2, 5))).qubits_pattern) == (2, 5)

    @pytest.mark.parametrize("qubits_pattern", [(3,), [], VaryingQubits(), regular()])
    def test_count_with_any_other_pattern_is_refused(self, qubits_pattern):
        with pytest.raises(AssertionError) as info:
            Callmark("g", qubits_pattern=qubits_pattern, number_of_parametric_qubits=1)
        assert str(info.value) == (
            "One cannot insert bot exact pattern and number of parametric qubits"
        )

    def test_fields_in_order(self):
        key = Callmark("rx", True, number_of_parametric_qubits=1)
        assert list(vars(key)) == ["name", "number_of_params", "qubits_pattern"]
        assert key.number_of_params == 1 and type(key.number_of_params) is int
        assert Callmark("rx", 2.0).number_of_params == 2

    @pytest.mark.parametrize(
        "args, kwargs, error",
        [
            (("x", "2"), {}, TypeError),
            (("x", None), {}, TypeError),
            ((None,), {}, TypeError),
            (("x",), {"number_of_parametric_qubits": "1"}, TypeError),
            (("x", math.inf), {}, OverflowError),
            (("x", math.nan), {}, ValueError),
            (("x", 1j), {}, TypeError),
        ],
    )
    def test_refuses_wrong_types(self, args, kwargs, error):
        with pytest.raises(error):
            Callmark(*args, **kwargs)

    def test_name_must_be_exact_text(self):
        class Name(str):
            pass

        with pytest.raises(TypeError) as info:
            Callmark(Name("x"))
        assert str(info.value).startswith(
            "Argument 'name' has incorrect type (expected str, got Name)"
        )

    def test_text(self):
        assert repr(Callmark("h", 0, (0,))) == (
            "Callmark(name=h, number_of_params=0, "
            "qubits_pattern=RegularQubitsPattern((ExactQubitPattern(0),)))"
        )
        varying = VaryingQubits()
        assert repr(Callmark("reset", qubits_pattern=varying)) == (
            f"Callmark(name=reset, number_of_params=0, qubits_pattern={object.__repr__(varying)})"
        )

    def test_keys_compare_and_hash_by_identity(self):
        first, second = Callmark("cx", 0, (0, 1)), Callmark("cx", 0, (0, 1))
        assert first != second
        assert len({first, second}) == 2
        assert len({first: 1, second: 2}) == 2


class TestCallmarkMatching:
    @pytest.mark.parametrize(
        "key, candidate, expected",
        [
            (Callmark("x"), call("x"), True),
            (Callmark("x"), call("x", qubits=(0,)), False),
            (Callmark("x"), call("x", params=1), False),
            (Callmark("cx", 0, (0, 1)), call("cx", qubits=(0, 1)), True),
            (Callmark("cx", 0, (0, 1)), call("cx", qubits=(1, 0)), False),
            (Callmark("cx", 0, (0, 1)), call("cx", qubits=(0, 1, 2)), False),
            (Callmark("CX", 0, (0, 1)), call("cx", qubits=(0, 1)), False),
            (Callmark("rx", 1, number_of_parametric_qubits=1), call("rx", 1, (5,)), True),
            (Callmark("rx", 1, number_of_parametric_qubits=1), call("rx", 2, (5,)), False),
            (Callmark("g", number_of_parametric_qubits=-2), call("g"), True),
            (Callmark("reset", qubits_pattern=VaryingQubits()), call("reset", 0, (1, 2, 3)), True),
        ],
    )
    def test_name_count_and_qubits_must_all_fit(self, key, candidate, expected):
        assert key.matches(candidate) is expected

    def test_pattern_is_asked_even_when_the_name_differs(self):
        asked = []

        class Watching(VaryingQubits):
            def matches(self, other):
                asked.append(other)
                return True

        assert not Callmark("x", qubits_pattern=Watching()).matches(call("y", 3, (1,)))
        assert asked == [(1,)]


class TestCallmarkQueries:
    def test_exact_key_has_no_parametric_qubits(self):
        key = Callmark("cx", 0, (0, 1))
        assert key.is_varying_number_of_qubits is False
        assert key.number_of_parametric_qubits == 0
        assert key.get_parametric_qubits((0, 1)) == ()

    def test_open_key_hands_on_its_qubits(self):
        key = Callmark("rx", 1, number_of_parametric_qubits=1)
        assert key.number_of_parametric_qubits == 1
        assert key.get_parametric_qubits((5,)) == (5,)
        with pytest.raises(AssertionError):
            key.get_parametric_qubits((5, 6))

    def test_varying_key(self):
        class Wider(VaryingQubits):
            pass

        for pattern in (VaryingQubits(), Wider()):
            key = Callmark("barrier", qubits_pattern=pattern)
            assert key.is_varying_number_of_qubits is True
            qubits = (2, 0, 2)
            assert key.get_parametric_qubits(qubits) is qubits
            with pytest.raises(ValueError) as info:
                key.number_of_parametric_qubits
            assert str(info.value) == "Varying number of qubits has no parameters"

    def test_caller_pattern_that_is_not_regular_has_no_count(self):
        class Custom(QubitsPattern):
            def matches(self, other):
                return True

            def get_parametric_qubits(self, qubits):
                return qubits

        key = Callmark("g", qubits_pattern=Custom())
        assert key.is_varying_number_of_qubits is False
        with pytest.raises(ValueError, match="Varying number of qubits has no parameters"):
            key.number_of_parametric_qubits


class TestKeyStrings:
    @pytest.mark.parametrize(
        "text, name, params, expected_shape",
        [
            ("reset", "reset", 0, VARYING),
            ("barrier", "barrier", 0, VARYING),
            ("gphase", "gphase", 1, VARYING),
            ("delay", "delay", 1, VARYING),
            ("reset $0;", "reset", 0, (0,)),
            ("reset q;", "reset", 0, (ANY,)),
            ("x $0;", "x", 0, (0,)),
            ("rz(theta) q;", "rz", 1, (ANY,)),
            ("rz(0.5) q;", "rz", 1, (ANY,)),
            ("U(a, b, c) $3;", "U", 3, (3,)),
            ("cx $0, q;", "cx", 0, (0, ANY)),
            ("cx q, q;", "cx", 0, (ANY, ANY)),
            ("cx $007, $12;", "cx", 0, (7, 12)),
            ("ctrl @ x $0, $1;", "x", 0, (0, 1)),
            ("measure $1;", "measure", 0, (1,)),
            ("c = measure $1;", "measure", 0, (1,)),
            ("measure $1 -> c;", "measure", 0, (1,)),
            ("measure q;", "measure", 0, (ANY,)),
            ("delay[100ns] $0, $1;", "delay", 1, (0, 1)),
            ("delay[100ns] q;", "delay", 1, (ANY,)),
            ("delay[100ns];", "delay", 1, ()),
            ("OPENQASM 3.0;\nx $0;", "x", 0, (0,)),
        ],
    )
    def test_key_from_text(self, text, name, params, expected_shape):
        key = Callmark.create_from_string(text)
        assert type(key) is Callmark
        assert (key.name, key.number_of_params, shape(key.qubits_pattern)) == (
            name,
            params,
            expected_shape,
        )

    def test_each_conversion_makes_new_objects(self):
        first, second = Callmark.create_from_string("reset"), Callmark.create_from_string("reset")
        assert first is not second and first.qubits_pattern is not second.qubits_pattern
        positions = Callmark.create_from_string("cx q, q;").qubits_pattern._pattern
        assert positions[0] is not positions[1]

    def test_statement_without_operands_matches_only_calls_without_qubits(self):
        key = Callmark.create_from_string("delay[100ns];")
        assert key.matches(call("delay", 1))
        assert not key.matches(call("delay", 1, (0,)))

    @pytest.mark.parametrize(
        "text, error, message",
        [
            ("Reset", QASM3ParsingError, None),
            (" reset", QASM3ParsingError, None),
            ("reset ", QASM3ParsingError, None),
            ("reset;", QASM3ParsingError, None),
            ("measure", QASM3ParsingError, None),
            ("x $0", QASM3ParsingError, None),
            ("x $0; y $1;", AssertionError, "Definition should have one statement"),
            ("OPENQASM 3.0;", AssertionError, "Definition should have one statement"),
            # Blank and comment-only texts are empty programs, not parser crashes.
            ("", AssertionError, "Definition should have one statement"),
            (" \t\r\n", AssertionError, "Definition should have one statement"),
            ("// a comment", AssertionError, "Definition should have one statement"),
            ("/* a /* b **/ // c\n", AssertionError, "Definition should have one statement"),
            # What the lexer refuses still reaches the caller as the parser's error.
            ("/* unclosed", QASM3ParsingError, None),
            ("/*/", QASM3ParsingError, None),
            ("/* a */ */", QASM3ParsingError, None),
            ("\f", QASM3ParsingError, None),
            ("x q[0];", ValueError, OPERAND_TEXT),
            ("measure q[0];", ValueError, OPERAND_TEXT),
            ("cx $0, q[1];", ValueError, OPERAND_TEXT),
            ("reset q[1];", ValueError, OPERAND_TEXT),
        ],
    )
    def test_refused_texts(self, text, error, message):
        with pytest.raises(error) as info:
            Callmark.create_from_string(text)
        if message is not None:
            assert str(info.value) == message

    @pytest.mark.parametrize(
        "text, node_class",
        [
            ("barrier $0;", "QuantumBarrier"),
            ("gphase(0.1);", "QuantumPhase"),
            ("int x;", "ClassicalDeclaration"),
        ],
    )
    def test_other_statements_are_not_implemented(self, text, node_class):
        with pytest.raises(NotImplementedError) as info:
            Callmark.create_from_string(text)
        statement = parse(text).statements[0]
        assert type(statement).__name__ == node_class
        assert str(info.value) == f"Creation of Callmark is not implemented for {statement}"

    def test_first_refused_operand_ends_the_conversion(self):
        asked = []

        class Watching(Callmark):
            @staticmethod
            def _create_single_qubit_pattern(qubit):
                asked.append(qubit.name if isinstance(qubit, ast.Identifier) else "indexed")
                return Callmark._create_single_qubit_pattern(qubit)

        with pytest.raises(ValueError):
            Watching.create_from_string("ccx $0, q[1], r;")
        assert asked == ["$0", "indexed"]

    class Text(str):
        pass

    @pytest.mark.parametrize(
        "value, given", [(b"x $0;", "bytes"), (None, "NoneType"), (Text("reset"), "Text")]
    )
    def test_key_text_must_be_exact_text(self, value, given):
        with pytest.raises(TypeError) as info:
            Callmark.create_from_string(value)
        assert str(info.value).startswith(
            f"Argument 's' has incorrect type (expected str, got {given})"
        )

    @pytest.mark.parametrize(
        "operand, expected",
        [
            (ast.Identifier("$2"), ExactQubitPattern),
            (ast.Identifier("$02"), ExactQubitPattern),
            (ast.Identifier("q"), AllQubitsValues),
            (ast.Identifier("$q"), AllQubitsValues),
        ],
    )
    def test_single_qubit_pattern_of_an_operand(self, operand, expected):
        pattern = Callmark._create_single_qubit_pattern(operand)
        assert type(pattern) is expected
        if expected is ExactQubitPattern:
            assert pattern._value == 2

    @pytest.mark.parametrize(
        "operand",
        [
            ast.IndexedIdentifier(ast.Identifier("q"), [[ast.IntegerLiteral(0)]]),
            ast.IntegerLiteral(0),
        ],
    )
    def test_single_qubit_pattern_refuses_other_operands(self, operand):
        with pytest.raises(ValueError, match="Qubit should be of type identifier"):
            Callmark._create_single_qubit_pattern(operand)

    def test_statement_creators_build_the_calling_class(self):
        class Key(Callmark):
            pass

        assert type(Key.create_from_string("rz(t) q;")) is Key
        assert type(Key.create_from_string("barrier")) is Key
