"""The compilation configuration: an immutable record with five defaulted fields."""
import dataclasses

import pytest

from orvane.configurations.runcharter import Runcharter

FIELDS = [
    "max_inclusion_depth",
    "optimizations_to_enforce",
    "optimizations_to_skip",
    "validations_to_skip",
    "optimization_level",
]
DEFAULTS = [100, None, None, None, 0]


def test_defaults_and_dictionary_form_in_field_order():
    runcharter = Runcharter()
    assert [getattr(runcharter, name) for name in FIELDS] == DEFAULTS
    assert list(runcharter.to_dict().items()) == list(zip(FIELDS, DEFAULTS))
    assert [field.name for field in dataclasses.fields(Runcharter)] == FIELDS


def test_fields_are_taken_by_position_in_order_or_by_name():
    assert Runcharter(5).to_dict() == dict(zip(FIELDS, [5, None, None, None, 0]))
    values = [7, "Fold.*", "all", "", 3]
    assert Runcharter(*values) == Runcharter(**dict(zip(FIELDS, values)))
    assert list(Runcharter(*values).to_dict().values()) == values


def test_text_form_names_class_and_fields_in_order():
    assert repr(Runcharter(optimizations_to_skip="all")) == (
        "Runcharter(max_inclusion_depth=100, optimizations_to_enforce=None, "
        "optimizations_to_skip='all', validations_to_skip=None, optimization_level=0)"
    )


def test_construction_accepts_any_values_unchecked():
    # A pattern of the wrong kind is refused only when a pass uses it.
    runcharter = Runcharter(max_inclusion_depth="deep", optimizations_to_skip=3)
    assert runcharter.to_dict()["optimizations_to_skip"] == 3
    assert runcharter.max_inclusion_depth == "deep"


@pytest.mark.parametrize(
    "args, kwargs",
    [((1, None, None, None, 0, "sixth"), {}), ((), {"unknown": 1}), ((1,), {"max_inclusion_depth": 2})],
    ids=["six-arguments", "unknown-keyword", "field-given-twice"],
)
def test_construction_refuses_bad_argument_lists(args, kwargs):
    with pytest.raises(TypeError):
        Runcharter(*args, **kwargs)


def test_equal_values_give_equal_records_and_hashes():
    first = Runcharter(3, "a", "b", "c", 1)
    second = Runcharter(3, "a", "b", "c", 1)
    assert first == second and hash(first) == hash(second)
    assert {first: "kept"}[second] == "kept"


@pytest.mark.parametrize("field", FIELDS)
def test_records_differing_in_one_field_are_unequal(field):
    assert Runcharter() != Runcharter(**{field: "changed"})


@pytest.mark.parametrize("change", [lambda r: setattr(r, "optimization_level", 2),
                                    lambda r: delattr(r, "optimization_level")],
                         ids=["assign", "delete"])
def test_record_cannot_change(change):
    runcharter = Runcharter(optimization_level=1)
    with pytest.raises(dataclasses.FrozenInstanceError):
        change(runcharter)
    assert runcharter.optimization_level == 1


def test_dictionary_is_fresh_and_deep_copied():
    pattern = ["held", "in", "a", "list"]
    runcharter = Runcharter(validations_to_skip=pattern)
    first = runcharter.to_dict()
    assert first is not runcharter.to_dict()
    assert first["validations_to_skip"] == pattern and first["validations_to_skip"] is not pattern
    first["optimization_level"] = 9
    first["validations_to_skip"].append("changed")
    assert runcharter.optimization_level == 0 and pattern == ["held", "in", "a", "list"]


@pytest.mark.parametrize("runcharter", [Runcharter(), Runcharter(0, "", "", "", 0)])
def test_every_record_tests_true(runcharter):
    assert runcharter
