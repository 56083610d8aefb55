import copy
import dataclasses
import math
import typing

import pytest
from openqasm3 import ast
from openqasm3.visitor import QASMVisitor

from orvane.configurations import coresite
from orvane.configurations.coresite import (
    AllQubitsValues,
    Coresite,
    ExactQubitPattern,
    QubitPattern,
    create_coresite,
)


def test_type_names_are_plain_aliases():
    assert coresite.Element is str
    assert coresite.CoresiteIndex is int
    assert coresite.Elements == typing.Tuple[str, ...]
    assert coresite.QubitsMapping == typing.Dict[int, typing.Tuple[str, ...]]


@pytest.mark.parametrize(
    "index, name, expected_index",
    [
        (0, "$0", 0),
        (12, "$12", 12),
        (True, "$1", 1),
        (False, "$0", 0),
        (2.9, "$2", 2),
        (-2.9, "$-2", -2),
        (-1, "$-1", -1),
        (10**30, "$" + str(10**30), 10**30),
    ],
)
def test_create_coresite_converts_index_once_for_both_fields(index, name, expected_index):
    node = create_coresite(index)
    assert type(node) is Coresite
    assert node.name == name
    assert node.index == expected_index
    assert type(node.index) is int
    assert node.span is None


def test_create_coresite_takes_keyword_index():
    assert create_coresite(index=5).name == "$5"


@pytest.mark.parametrize("value, given", [("3", "str"), (None, "NoneType"), ((1,), "tuple")])
def test_create_coresite_refuses_values_without_integer_conversion(value, given):
    with pytest.raises(TypeError) as info:
        create_coresite(value)
    assert str(info.value) == f"Argument 'index' has incorrect type (expected int, got {given})"


@pytest.mark.parametrize(
    "value, error", [(1j, TypeError), (math.inf, OverflowError), (math.nan, ValueError)]
)
def test_create_coresite_lets_conversion_errors_through(value, error):
    with pytest.raises(error) as info:
        create_coresite(value)
    assert "incorrect type" not in str(info.value)


class TestCoresiteRecord:
    def test_is_an_identifier_dataclass_with_index_last(self):
        assert issubclass(Coresite, ast.Identifier)
        assert Coresite.__module__ == "orvane.configurations.coresite"
        assert [f.name for f in dataclasses.fields(Coresite)] == ["span", "name", "index"]
        assert repr(Coresite("$3", 3)) == "Coresite(span=None, name='$3', index=3)"

    def test_constructor_takes_name_and_index_untested(self):
        node = Coresite(index="not checked", name="$9")
        assert (node.name, node.index) == ("$9", "not checked")
        with pytest.raises(TypeError):
            Coresite("$1")
        with pytest.raises(TypeError):
            Coresite(span=None, name="$1", index=1)

    def test_equality_by_fields_and_class_only(self):
        first, second = create_coresite(3), create_coresite(3)
        assert first == second and first is not second
        assert first != create_coresite(4)
        assert first != Coresite("$4", 3)
        identifier = ast.Identifier("$3")
        assert first != identifier and identifier != first
        spanned = create_coresite(3)
        spanned.span = ast.Span(1, 0, 1, 2)
        assert spanned == first

    def test_has_no_hash_and_no_ordering(self):
        assert Coresite.__hash__ is None
        with pytest.raises(TypeError):
            hash(create_coresite(1))
        with pytest.raises(TypeError):
            create_coresite(1) < create_coresite(2)

    def test_deepcopy_gives_an_equal_distinct_node(self):
        node = create_coresite(7)
        tree = ast.QuantumGate([], ast.Identifier("x"), [], [node])
        copied = copy.deepcopy(tree)
        assert copied == tree
        assert copied.qubits[0] is not node
        assert type(copied.qubits[0]) is Coresite


def test_walkers_dispatch_coresite_by_its_own_class():
    class Collector(QASMVisitor):
        def __init__(self):
            self.seen = []

        def visit_Identifier(self, node):
            self.seen.append(("identifier", node.name))

        def visit_Coresite(self, node):
            self.seen.append(("coresite", node.index))

    tree = ast.QuantumGate([], ast.Identifier("cx"), [], [create_coresite(2), ast.Identifier("q")])
    collector = Collector()
    collector.visit(tree)
    assert collector.seen == [("identifier", "cx"), ("coresite", 2), ("identifier", "q")]
    assert isinstance(create_coresite(2), ast.Identifier)


def test_generic_walk_finds_no_child_in_a_coresite():
    class IdentifierCollector(QASMVisitor):
        def __init__(self):
            self.names = []

        def visit_Identifier(self, node):
            self.names.append(node.name)

    collector = IdentifierCollector()
    collector.visit(create_coresite(2))
    assert collector.names == []


class TestSingleQubitPatterns:
    @pytest.mark.parametrize("other, expected", [(3, True), (4, False), ("3", False), (3.0, True)])
    def test_exact_pattern_uses_host_equality(self, other, expected):
        assert ExactQubitPattern(3).matches(other) is expected

    def test_exact_pattern_keywords_text_and_identity(self):
        pattern = ExactQubitPattern(value=3)
        assert pattern.matches(other=3)
        assert pattern._value == 3
        assert repr(pattern) == "ExactQubitPattern(3)"
        assert ExactQubitPattern(3) != ExactQubitPattern(3)

    @pytest.mark.parametrize("other", [0, 99, None, "q", (1, 2)])
    def test_all_qubits_values_matches_anything(self, other):
        assert AllQubitsValues().matches(other) is True

    def test_all_qubits_values_has_default_text(self):
        pattern = AllQubitsValues()
        assert repr(pattern) == object.__repr__(pattern)
        assert repr(pattern).startswith(
            "<orvane.configurations.coresite.AllQubitsValues object at "
        )
        with pytest.raises(TypeError):
            AllQubitsValues(1)

    def test_qubit_pattern_is_abstract(self):
        assert issubclass(ExactQubitPattern, QubitPattern)
        assert issubclass(AllQubitsValues, QubitPattern)
        with pytest.raises(TypeError):
            QubitPattern()

        class Incomplete(QubitPattern):
            pass

        with pytest.raises(TypeError):
            Incomplete()

        class Odd(QubitPattern):
            def matches(self, other):
                return other % 2 == 1

        assert Odd().matches(3)
