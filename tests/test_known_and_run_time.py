"""The same program means the same whether its values are known when compiling or only when it
runs. Each case is generated at random (from a fixed seed), written twice, once with constants and
once with variables, and both programs are run and compared with what the program means, computed
here: loops over ranges, registers of bits filled from a value and read back, and loops over arrays
whose cells are converted to the loop variable's type."""
import math
import random

import pytest

from vexa_runner import run

HEADER = "OPENQASM 3.0;\nqubit q;\n"
CASES = 40


def both_ways(declarations, body, name):
    """The final value of `name`, with `declarations` (type, name, value) as constants and as
    variables."""
    def written(keyword):
        return "".join(f"{keyword}{kind} {var} = {value};\n" for kind, var, value in declarations)

    return [run(HEADER + written(keyword) + body).value(name) for keyword in ("const ", "")]


def stored(kind, value):
    """`value` as a variable of `kind` stores it."""
    if kind in ("int", "uint"):
        return math.trunc(value)
    if kind == "float":
        return float(value)
    return value != 0


# --- loops over a range ----------------------------------------------------------------------------


def counted(start, step, end):
    values, i = [], start
    while (step > 0 and i <= end) or (step < 0 and i >= end):
        values.append(i)
        i += step
    return values


def range_loops():
    rng = random.Random(1)
    for _ in range(CASES):
        kind = rng.choice(["int", "uint", "float"])
        low = 0 if kind == "uint" else -4
        start, end = rng.randint(low, 6), rng.randint(low, 6)
        step = rng.choice([1, 2, 3] if kind == "uint" else [-3, -2, -1, 1, 2, 3])
        yield kind, start, step, end


@pytest.mark.parametrize("kind, start, step, end", list(range_loops()))
def test_a_range_loop_takes_the_values_of_its_range(kind, start, step, end):
    declarations = [("int", "a", start), ("int", "s", step), ("int", "b", end)]
    body = f"{kind} acc = 0; for {kind} i in [a:s:b] {{ acc = acc * 3 + i; }}"
    expected = 0
    for value in counted(start, step, end):
        expected = expected * 3 + value
    assert both_ways(declarations, body, "acc") == [stored(kind, expected)] * 2


# --- registers of bits filled from a value ---------------------------------------------------------


def register_fills():
    rng = random.Random(2)
    shapes = ["n", "n + c[{k}]", "c[{k}] - n", "c[{k}] * 4 + c[{j}] * 2 + n", "-n", "n * n - c[{j}]"]
    for _ in range(CASES):
        size = rng.choice([1, 2, 3, 8, 64, 65, 70])
        first = rng.randint(-(2 ** 66), 2 ** 66)
        n = rng.randint(-40, 40)
        shape = rng.choice(shapes).format(k=rng.randrange(size), j=rng.randrange(size))
        yield size, first, n, shape


@pytest.mark.parametrize("size, first, n, shape", list(register_fills()))
def test_a_register_takes_the_bits_of_a_value_computed_before_it_changes(size, first, n, shape):
    cells = [bool((first >> i) & 1) for i in range(size)]
    value = eval(shape, {"n": n, "c": cells})  # c[k] counts as 0 or 1, as in the program
    expected = [bool((value >> i) & 1) for i in range(size)]
    body = f"bit[{size}] c = {first}; c = {shape};"
    assert both_ways([("int", "n", n)], body, "c") == [expected] * 2


# --- registers of bits read cell by cell and whole ------------------------------------------------


def register_reads():
    rng = random.Random(4)
    for _ in range(CASES):
        size = rng.choice([1, 2, 3, 8, 64, 65, 70])
        value = rng.randint(-(2 ** 66), 2 ** 66)
        indices = [rng.randint(-size, size - 1) for _ in range(4)]
        yield size, value, indices


@pytest.mark.parametrize("size, value, indices", list(register_reads()))
def test_a_register_holds_only_its_own_bits_known_or_not(size, value, indices):
    # A constant register holds the bits that a variable one holds: cell i is bit i of the value,
    # the lowest first, and a negative index counts from the end.
    bits = [bool((value >> i) & 1) for i in range(size)]
    expected = 0
    for index in indices:
        expected = expected * 2 + bits[index]
    reads = "".join(f"acc = acc * 2 + r[{index}];\n" for index in indices)
    declarations = [(f"bit[{size}]", "r", value)]
    assert both_ways(declarations, f"int acc = 0;\n{reads}", "acc") == [expected] * 2
    assert both_ways(declarations, f"bit[{size}] copy = r;", "copy") == [bits] * 2


# --- loops over an array ---------------------------------------------------------------------------


def array_loops():
    rng = random.Random(3)
    for _ in range(CASES):
        cells = rng.choice(["int", "float", "bool"])
        variable = rng.choice(["int", "uint", "float", "bool"])
        low = 0 if "uint" in (cells, variable) else -5
        values = [rng.choice([rng.randint(low, 5), round(rng.uniform(low, 5), 2)]) for _ in range(3)]
        yield cells, variable, values


@pytest.mark.parametrize("cells, variable, values", list(array_loops()))
def test_a_loop_over_an_array_takes_its_cells_as_its_variable_stores_them(cells, variable, values):
    # Known when compiling, the cells are a set of constants; at run time, an array.
    expected = 0.0
    for value in values:
        expected = expected * 4 + stored(variable, stored(cells, value))
    body = f"float acc = 0.0; for {variable} e in SET {{ acc = acc * 4 + e; }}"
    known = "".join(f"const {cells} c{i} = {value};\n" for i, value in enumerate(values))
    in_array = f"array[{cells}, 3] a = {{{', '.join(map(str, values))}}};\n"
    found = [run(HEADER + declarations + body.replace("SET", walked)).value("acc")
             for declarations, walked in [(known, "{c0, c1, c2}"), (in_array, "a")]]
    assert found == [expected] * 2
