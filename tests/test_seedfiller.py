"""Target variable choice: the scalar or array variable and element type of a classical type."""

from typing import TypeVar

import pytest
from openqasm3 import ast
from openqasm3.parser import parse
from stravo import vexa

from orvane.passes.code_generation import seedfiller
from orvane.passes.code_generation.seedfiller import (
    InvalidArraySizeException,
    UnsupportedDeclarationException,
    UnsupportedTypeException,
    get_variable_to_init,
)
from orvane.compiler import CompilationException
from orvane.regcell import Regcell, VexaArr
from vexa_runner import run


def declared(source):
    """Name and type node of a one-declaration program `source;`."""
    statement = parse(source + ";").statements[-1]
    return statement.identifier.name, statement.type


@pytest.mark.parametrize(
    "source, kind, dtype, size",
    [
        ("bool b", Regcell, bool, None),
        ("bit c", Regcell, bool, None),
        ("bit[1] c", VexaArr, bool, 1),  # a register of one bit is still an array
        ("bit[0] c", VexaArr, bool, 0),
        ("int i", Regcell, int, None),
        ("int[8] j", Regcell, int, None),
        ("uint[32] k", Regcell, int, None),
        ("float[32] f", Regcell, vexa.fixed, None),
        ("float[64] g", Regcell, vexa.fixed, None),
        ("duration d", Regcell, vexa.fixed, None),
        ("stretch s", Regcell, vexa.fixed, None),
        ("array[int[8], 4] a", VexaArr, int, 4),
        ("array[bit, 3] b", VexaArr, bool, 3),
        ("array[bool, 2] b", VexaArr, bool, 2),
        ("array[float[64], 2] x", VexaArr, vexa.fixed, 2),
        ("array[duration, 2] x", VexaArr, vexa.fixed, 2),
        ("array[uint[16], 1] y", VexaArr, int, 1),
    ],
)
def test_type_gives_variable_kind_and_element_type(source, kind, dtype, size):
    name, node_type = declared(source)
    var = get_variable_to_init(name, node_type)
    assert type(var) is kind
    assert (var.name, var.dtype) == (name, dtype)
    if size is not None:
        assert var.size == size


def test_result_is_new_and_undeclared():
    name, node_type = declared("array[int, 2] a")
    first = get_variable_to_init(name=name, node_type=node_type)
    assert first is not get_variable_to_init(name, node_type)
    assert first._vexa_value_exp is None


def size_text(name, node):
    return f"When declaring '{name}' got size of {node}, Array size currently supports only literal integers."


@pytest.mark.parametrize(
    "source",
    [
        "array[bool, 0] a",
        "array[complex[float], 0] z",  # the size is tested before the base type
        "array[bit[8], 0] b",
        "array[int, 2 + 1] a",
        "array[int, n] a",
        "bit[n] c",
        "bit[2 + 1] c",
        "bit[-1] c",
    ],
)
def test_sizes_other_than_accepted_literals_are_refused(source):
    name, node_type = declared(source)
    size = node_type.size if isinstance(node_type, ast.BitType) else node_type.dimensions[0]
    with pytest.raises(InvalidArraySizeException) as info:
        get_variable_to_init(name, node_type)
    assert (info.value.name, info.value.array_size) == (name, size)
    assert str(info.value) == size_text(name, size)


@pytest.mark.parametrize(
    "node_type",
    [
        # what folding makes of bit[-1]
        ast.BitType(size=ast.IntegerLiteral(-1)),
        ast.ArrayType(base_type=ast.IntType(), dimensions=[ast.IntegerLiteral(-(2**80))]),
    ],
)
def test_negative_literal_sizes_are_refused(node_type):
    size = node_type.size if isinstance(node_type, ast.BitType) else node_type.dimensions[0]
    with pytest.raises(InvalidArraySizeException) as info:
        get_variable_to_init("c", node_type)
    assert info.value.array_size is size


@pytest.mark.parametrize(
    "source, name",
    [
        ("array[int, 2, 3] m", "m"),
        ("array[angle, 2] t", "t"),
        ("array[complex[float], 2] z", "z"),
        # An array of bit registers would need cells of several bits.
        ("array[bit[8], 2] x", "x"),
        ("array[bit[1], 2] x", "x"),
    ],
)
def test_arrays_of_several_dimensions_or_other_elements_are_refused_by_name(source, name):
    with pytest.raises(UnsupportedDeclarationException) as info:
        get_variable_to_init(*declared(source))
    assert type(info.value) is UnsupportedDeclarationException
    assert str(info.value) == name and info.value.name == name


@pytest.mark.parametrize(
    "source",
    [
        "array[bit[8], 2] x; x[0] = 5; int v = x[0];",
        "input array[bit[8], 2] x;",
        "output array[bit[8], 2] x; x[1] = 3;",
        "array[int, 2, 2] x;",
        "input array[int, 2, 2] x;",
    ],
)
def test_a_program_declaring_an_array_of_bit_registers_or_of_more_dimensions_is_refused_naming_it(source):
    with pytest.raises(CompilationException) as info:
        run("OPENQASM 3.0;\n" + source)
    cause = info.value.__cause__
    assert (type(cause), str(cause)) == (UnsupportedDeclarationException, "x")


@pytest.mark.parametrize(
    "source, inputs, value",
    [
        ("array[bit, 2] x; x[1] = 1; x[0] = x[1];", None, [True, True]),
        ("array[bool, 2] x = {true, false};", None, [True, False]),
        ("input array[bit, 3] x;", {"x": [0, 1, 2]}, [False, True, True]),
    ],
)
def test_arrays_of_single_bits_and_truth_values_are_kept(source, inputs, value):
    assert run("OPENQASM 3.0;\n" + source, inputs=inputs).value("x") == value


def test_array_without_dimension_is_refused_by_name():
    node_type = ast.ArrayType(base_type=ast.IntType(), dimensions=[])
    with pytest.raises(UnsupportedDeclarationException, match="^a$"):
        get_variable_to_init("a", node_type)


@pytest.mark.parametrize("source", ["angle[20] t", "complex[float[64]] z"])
def test_other_types_are_refused_with_the_printed_type(source):
    name, node_type = declared(source)
    with pytest.raises(UnsupportedTypeException) as info:
        get_variable_to_init(name, node_type)
    assert info.value.node_type is node_type
    assert str(info.value) == f"When declaring '{name}' got type {node_type} which is not supported."


def test_name_must_be_exact_text_before_the_type_is_looked_at():
    class Text(str):
        pass

    with pytest.raises(TypeError, match=r"^Argument 'name' has incorrect type \(expected str, got int\)$"):
        get_variable_to_init(3, None)
    with pytest.raises(TypeError, match=r"^Argument 'name' has incorrect type \(expected str, got Text\)"):
        get_variable_to_init(Text("x"), ast.IntType())


def test_fixed_point_type_is_read_from_the_sdk_at_each_call(monkeypatch):
    class OtherFixed(float):
        pass

    monkeypatch.setattr(vexa, "fixed", OtherFixed)
    assert get_variable_to_init("f", ast.FloatType()).dtype is OtherFixed


def test_exception_classes():
    assert issubclass(UnsupportedDeclarationException, Exception)
    assert issubclass(UnsupportedTypeException, UnsupportedDeclarationException)
    assert issubclass(InvalidArraySizeException, UnsupportedDeclarationException)
    bare = UnsupportedDeclarationException("m")
    assert (bare.name, str(bare)) == ("m", "m")
    # texts are built from the fields when the error is turned into text
    error = UnsupportedTypeException(name="a", node_type=ast.AngleType())
    error.name = "b"
    assert str(error) == f"When declaring 'b' got type {ast.AngleType()} which is not supported."
    for make in (
        lambda: UnsupportedDeclarationException(1),
        lambda: UnsupportedTypeException(None, ast.AngleType()),
        lambda: InvalidArraySizeException(b"a", ast.IntegerLiteral(0)),
    ):
        with pytest.raises(TypeError, match="^Argument 'name' has incorrect type"):
            make()


def test_init_type_is_bound_to_classical_types():
    assert isinstance(seedfiller.InitType, TypeVar)
    assert seedfiller.InitType.__name__ == "InitType"
    assert seedfiller.InitType.__bound__ is ast.ClassicalType
    assert seedfiller.InitType.__module__ == "orvane.passes.code_generation.seedfiller"
