"""Qubit allocation: collection, runs of free hardware qubits, the operand rewrite and the errors in order."""
import copy
import subprocess
import sys

import pytest
from openqasm3 import ast
from openqasm3.parser import parse
from openqasm3.visitor import QASMTransformer, QASMVisitor

from orvane.compiler import CompilationException
from orvane.configurations.coresite import Coresite
from orvane.configurations.rigsheet import Rigsheet
from orvane.configurations.runcharter import Runcharter
from orvane.passes.code_generation.seatplan import (
    BareRegisterOperandException,
    CallingUnsupportedQubitsException,
    MultipleQubitDefinitionException,
    Seatplan,
    TooManyRequiredQubitsException,
    _map_declared_qubits_to_explicit_qubits,
    _QubitsCollector,
    _QubitsResolver,
)
from orvane.passes.parsing.sitelinker import Sitelinker
from orvane.passes.stagework import Optimization, Step, Validation
from orvane.programs import OpenQasmProgram

from vexa_runner import run


def hardware(*indices):
    return Rigsheet({}, {i: (f"q{i}.xy",) for i in indices})


def linked(source):
    """The program as the parsing pass leaves it: hardware qubits are `Coresite`s."""
    return Sitelinker()(OpenQasmProgram(parse(source)))


def placed(source, *supported):
    return Seatplan(hardware(*supported))(linked(source)).ast.statements


def operands(statement):
    """The hardware indices a quantum statement acts on."""
    if isinstance(statement, ast.QuantumMeasurementStatement):
        qubits = [statement.measure.qubit]
    elif isinstance(statement, ast.QuantumReset):
        qubits = [statement.qubits]
    else:
        qubits = statement.qubits
    assert all(type(q) is Coresite for q in qubits)
    return [q.index for q in qubits]


def allocate(sizes, named, *supported):
    return _map_declared_qubits_to_explicit_qubits(sizes, named, hardware(*supported))


# --- the step ---------------------------------------------------------------------


def test_is_a_plain_step_that_keeps_its_hardware_description():
    rigsheet = hardware(0)
    step = Seatplan(rigsheet)
    assert isinstance(step, Step) and not isinstance(step, (Validation, Optimization))
    assert step.name == "Seatplan" and step._rigsheet is rigsheet
    assert issubclass(_QubitsCollector, QASMVisitor) and issubclass(_QubitsResolver, QASMTransformer)


def test_whole_program_is_placed_and_loses_its_qubit_declarations():
    source = """
    qubit[2] a;
    qubit b;
    qubit[2] c;
    bit[2] m;
    x $3;
    cx a[0], a[1];
    h b;
    cz c[1], $3;
    m[0] = measure c[0];
    """
    program = linked(source)
    result = Seatplan(hardware(0, 2, 3, 5, 8, 9))(program)
    assert type(result) is OpenQasmProgram and result is not program and result.ast is program.ast
    statements = result.ast.statements
    assert not any(isinstance(s, ast.QubitDeclaration) for s in statements)
    assert [operands(s) for s in statements[1:]] == [[3], [0, 2], [5], [9, 3], [8]]


def test_program_without_qubits_passes_unchanged_without_supported_qubits():
    program = linked("int i; i = 1;")
    before = copy.deepcopy(program.ast)
    assert Seatplan(hardware())(program).ast == before


@pytest.mark.parametrize("given", [None, parse("qubit q;"), "qubit q;"])
def test_anything_but_an_openqasm_program_fails_the_bare_assertion(given):
    with pytest.raises(AssertionError) as info:
        Seatplan(hardware(0))(given)
    assert str(info.value) == ""


def test_supported_qubits_are_read_at_every_call():
    qubits = {0: ("e",)}
    step = Seatplan(Rigsheet({}, qubits))
    with pytest.raises(TooManyRequiredQubitsException):
        step(linked("qubit[2] q;"))
    qubits[1] = ("f",)
    assert operands(step(linked("qubit[2] q; cx q[0], q[1];")).ast.statements[0]) == [0, 1]


# --- allocation -------------------------------------------------------------------


@pytest.mark.parametrize(
    "sizes, named, supported, runs",
    [
        ({"a": 2, "b": 1, "c": 2}, {3}, (0, 2, 3, 5, 8, 9), {"a": (0, 2), "b": (5,), "c": (8, 9)}),
        ({"a": 2, "b": 1}, set(), (6, 1, 4), {"a": (1, 4), "b": (6,)}),
        ({"q": 2}, {0}, (0, 1, 2, 3), {"q": (1, 2)}),
        ({"z": 1, "a": 2}, set(), (0, 1, 2), {"z": (0,), "a": (1, 2)}),
        ({"e": 0, "q": 1}, set(), (4,), {"e": (), "q": (4,)}),
        ({}, set(), (), {}),
    ],
)
def test_runs_follow_declaration_order_through_the_sorted_free_qubits(sizes, named, supported, runs):
    result = allocate(sizes, named, *supported)
    assert result == runs and list(result) == list(runs)


def test_requirement_equal_to_the_supported_qubits_passes_and_one_more_fails():
    assert allocate({"q": 2}, {5}, 0, 1, 5) == {"q": (0, 1)}
    with pytest.raises(TooManyRequiredQubitsException) as info:
        allocate({"q": 3}, {5}, 0, 1, 5)
    assert (info.value.required_qubits, info.value.supported_qubits) == (4, 3)
    assert str(info.value) == "This code requires 4, but the hardware support only 3 qubits."


def test_unsupported_named_qubit_counts_and_too_many_comes_first():
    with pytest.raises(TooManyRequiredQubitsException) as info:
        allocate({"q": 2}, {7}, 0, 1)
    assert info.value.required_qubits == 3


def test_unsupported_named_qubits_are_listed_in_ascending_order():
    with pytest.raises(CallingUnsupportedQubitsException) as info:
        allocate({}, {12, 7, 0, 5}, 0, 1, 2, 3)
    assert info.value.unsupported_qubits == {12, 7, 5}
    assert str(info.value) == "The explicitly called qubits ['$5', '$7', '$12'] are not supported by the system."


def test_unbounded_register_sizes_are_refused_as_too_many_not_overflowed():
    with pytest.raises(TooManyRequiredQubitsException) as info:
        Seatplan(hardware(0, 1))(linked("qubit[100000000000000000000] q;"))
    assert info.value.required_qubits == 10**20


@pytest.mark.parametrize("sizes", [{"a": -1}, {"a": 3, "b": -2, "c": 1}])
def test_negative_register_size_is_refused(sizes):
    name = next(n for n, s in sizes.items() if s < 0)
    with pytest.raises(ValueError, match=f"^Negative size for qubit register '{name}'$"):
        allocate(sizes, set(), 0, 1, 2, 3)


@pytest.mark.parametrize(
    "sizes, named, argument",
    [([("q", 1)], set(), "declaration_to_size"), ({"q": 1}, frozenset(), "explicitly_stated_coresites"), ({"q": 1}, [0], "explicitly_stated_coresites")],
)
def test_allocation_takes_exactly_a_dict_and_a_set(sizes, named, argument):
    with pytest.raises(TypeError, match=f"Argument '{argument}' has incorrect type"):
        allocate(sizes, named, 0)


# --- collection -------------------------------------------------------------------


def collected(source):
    collector = _QubitsCollector()
    collector.visit(linked(source).ast)
    return collector.declaration_to_size, collector.explicitly_stated_coresites


def qubit(name, size=None):
    return ast.QubitDeclaration(ast.Identifier(name), None if size is None else ast.IntegerLiteral(size))


def nested_declarations():
    """Qubit declarations in blocks, which only a rewritten tree holds: the parser keeps them global."""
    program = linked(
        """
        qubit top;
        int i;
        if (i == 0) { x $4; } else { }
        while (i < 1) { }
        switch (i) { case 0 { x $9; } default { } }
        x $4;
        """
    )
    branch, loop, switch = program.ast.statements[2:5]
    branch.if_block.append(qubit("in_if", 2))
    branch.else_block.append(qubit("in_else"))
    loop.block.append(qubit("in_while", 3))
    switch.cases[0][1].statements.append(qubit("in_case"))
    switch.default.statements.append(qubit("in_default"))
    return program


def test_collection_reaches_nested_blocks_and_case_blocks_in_walk_order():
    collector = _QubitsCollector()
    collector.visit(nested_declarations().ast)
    assert list(collector.declaration_to_size.items()) == [
        ("top", 1), ("in_if", 2), ("in_else", 1), ("in_while", 3), ("in_case", 1), ("in_default", 1),
    ]
    assert collector.explicitly_stated_coresites == {4, 9}


def test_nested_qubit_declarations_are_counted_and_removed():
    program = nested_declarations()
    with pytest.raises(TooManyRequiredQubitsException) as info:
        Seatplan(hardware(*range(10)))(program)
    assert info.value.required_qubits == 11
    statements = Seatplan(hardware(*range(11)))(program).ast.statements
    branch, loop, switch = statements[1:4]
    assert not (branch.if_block[1:] or branch.else_block or loop.block)
    assert len(switch.cases[0][1].statements) == 1 and switch.default.statements == []


def test_hardware_qubit_named_only_in_a_case_block_is_never_handed_to_a_register():
    statements = placed("qubit q; int i; switch (i) { case 0 { x $0; } } h q;", 0, 1)
    case_block = statements[1].cases[0][1]
    assert operands(case_block.statements[0]) == [0]
    assert operands(statements[2]) == [1]


@pytest.mark.parametrize(
    "source, text",
    [
        ("qubit q; qubit[2] q;", "Multiple definition of same qubit: 'q'"),
        ("qubit[2] q; int n; qubit[n] q;", "Multiple definition of same qubit: 'q'"),
        ("int n; qubit[n] q;", "No expression size is allowed"),
    ],
)
def test_collection_errors_come_at_the_first_offending_declaration(source, text):
    with pytest.raises((MultipleQubitDefinitionException, AssertionError)) as info:
        Seatplan(hardware(0, 1, 2))(linked(source))
    assert str(info.value) == text


@pytest.mark.parametrize(
    "source, supported, error",
    [
        ("qubit q; qubit[2] q; h q;", (0, 1, 2), MultipleQubitDefinitionException),
        ("qubit[3] q; h q[0];", (0, 1), TooManyRequiredQubitsException),
        ("qubit q; x $7; h q;", (0, 1), CallingUnsupportedQubitsException),
        ("qubit[1] p; qubit[1] q; h q[0];", (0, 1), ValueError),
    ],
)
def test_errors_before_the_rewrite_leave_the_tree_untouched(source, supported, error):
    program = linked(source)
    if error is ValueError:
        # Folding turns a negated size into a negative literal.
        program.ast.statements[0].size = ast.IntegerLiteral(-1)
    before = copy.deepcopy(program.ast)
    with pytest.raises(error):
        Seatplan(hardware(*supported))(program)
    assert program.ast == before


def test_error_fields_and_argument_checks():
    assert MultipleQubitDefinitionException("q").qubit_name == "q"
    with pytest.raises(TypeError, match="Argument 'name' has incorrect type"):
        MultipleQubitDefinitionException(ast.Identifier("q"))
    error = TooManyRequiredQubitsException(4.7, True)
    assert (error.required_qubits, error.supported_qubits) == (4, 1)
    with pytest.raises(TypeError, match="Argument 'supported_qubits' has incorrect type"):
        TooManyRequiredQubitsException(1, "2")
    with pytest.raises(TypeError, match="Argument 'unsupported_qubits' has incorrect type"):
        CallingUnsupportedQubitsException([5])
    assert str(CallingUnsupportedQubitsException({7})) == (
        "The explicitly called qubits ['$7'] are not supported by the system."
    )


# --- rewrite ----------------------------------------------------------------------


def place_at(position, *supported):
    """`x q[position];` on a register of three qubits, the index a literal as folding leaves it."""
    program = linked("qubit[3] q; x q[0];")
    program.ast.statements[1].qubits[0].indices[0][0] = ast.IntegerLiteral(position)
    return Seatplan(hardware(*supported))(program).ast.statements


@pytest.mark.parametrize("position, index", [(0, 10), (1, 11), (2, 12), (-1, 12), (-3, 10)])
def test_indexed_operand_picks_its_qubit_of_the_run(position, index):
    assert operands(place_at(position, 10, 11, 12)[0]) == [index]


@pytest.mark.parametrize("position", [3, -4, 10**20, -(10**20)])
def test_index_outside_the_run_is_refused_naming_the_register(position):
    with pytest.raises(IndexError) as info:
        place_at(position, 0, 1, 2)
    assert str(info.value) == f"The index {position} is out of range for 'q', which holds 3 values"


@pytest.mark.parametrize(
    "operand, outcome",
    [
        # An integer literal under minus signs is a literal index, as folding would compute it.
        ("q[-1]", [12]),
        ("q[-3]", [10]),
        ("q[-(2)]", [11]),
        ("q[- -1]", [11]),
        ("q[-0]", [10]),
        ("q[-4]", "The index -4 is out of range for 'q', which holds 3 values"),
        ("q[- -3]", "The index 3 is out of range for 'q', which holds 3 values"),
        # Only integers: a negated truth value or float is no qubit position.
        ("q[-true]", "Only explicit qubit pointers are supported"),
        ("q[-1.0]", "Only explicit qubit pointers are supported"),
    ],
)
def test_negated_literal_index_counts_from_the_end_without_folding(operand, outcome):
    try:
        statements = placed(f"qubit[3] q; x {operand};", 10, 11, 12)
    except (IndexError, AssertionError) as error:
        assert str(error) == outcome
    else:
        assert operands(statements[0]) == outcome


@pytest.mark.parametrize(
    "operand, text",
    [
        ("q[0][1]", "Only 1-length indexing is allowed"),
        ("q[0, 1]", "Only single index is supported."),
        ("q[{0, 1}]", "Only single index is supported."),
        ("q[0:1]", ""),
        ("q[i]", "Only explicit qubit pointers are supported"),
        ("q[1 + 0]", "Only explicit qubit pointers are supported"),
        ("q[-1 + 0]", "Only explicit qubit pointers are supported"),
    ],
)
def test_indexed_operand_must_be_one_literal_index(operand, text):
    with pytest.raises(AssertionError) as info:
        placed(f"qubit[2] q; int i; x {operand};", 0, 1)
    assert str(info.value) == text


QUBIT_INDEX_PROGRAMS = [
    ("x q[-1];", [("x", 2)]),
    ("x q[- -1];", [("x", 1)]),
    ("cz q[-1], q[-3];", [("cz", 2, 0)]),
    ("bit c; c = measure q[-2];", [("measure", 1)]),
    ("bit[2] c; measure q[-1] -> c[-1];", [("measure", 2)]),
    ("reset q[-1];", [("reset", 2)]),
    ("barrier q[-1], q[0];", [("barrier", 2, 0)]),
    ("delay[8ns] q[-1];", [("delay", 2, 2)]),
    ("gate g a, b { x a; cz b, a; } g q[-1], q[-3];", [("x", 2), ("cz", 0, 2)]),
    ("gate g(t) a { rx(t) a; } g(0.5) q[-2];", [("rx", 0.5, 1)]),
    ("box { x q[-3]; }", [("x", 0)]),
    ("const int k = -1; x q[k];", [("x", 2)]),
    ("x q[3];", "The index 3 is out of range for 'q', which holds 3 values"),
    ("x q[-4];", "The index -4 is out of range for 'q', which holds 3 values"),
    ("bit c; c = measure q[3];", "The index 3 is out of range for 'q', which holds 3 values"),
    ("reset q[-4];", "The index -4 is out of range for 'q', which holds 3 values"),
    ("barrier q[0], q[5];", "The index 5 is out of range for 'q', which holds 3 values"),
    ("delay[8ns] q[-7];", "The index -7 is out of range for 'q', which holds 3 values"),
    ("gate g a { x a; } g q[3];", "The index 3 is out of range for 'q', which holds 3 values"),
    ("qubit[0] e; x e[0];", "The index 0 is out of range for 'e', which holds 0 values"),
]


@pytest.mark.parametrize("skip", [None, "Foldwork"], ids=["folded", "not-folded"])
@pytest.mark.parametrize("source, outcome", QUBIT_INDEX_PROGRAMS)
def test_qubit_index_of_a_compiled_program_with_and_without_folding(source, outcome, skip):
    # Every statement that takes qubits, and the calls of defined gates that are inlined with
    # them, picks the same qubit whether or not folding computed the negated index first.
    runcharter = Runcharter(optimizations_to_skip=skip) if skip else None
    try:
        ran = run("OPENQASM 3.0;\nqubit[3] q;\n" + source, runcharter=runcharter)
    except CompilationException as error:
        assert type(error.__cause__) is IndexError and str(error.__cause__) == outcome
    else:
        assert ran.operations == outcome


def test_bare_single_qubit_stands_for_its_qubit_in_every_kind_of_statement():
    source = """
    qubit q;
    qubit[2] r;
    bit c;
    h q;
    reset q;
    barrier q, r[1];
    c = measure q;
    """
    statements = placed(source, 0, 1, 2)
    assert [operands(s) for s in statements[1:]] == [[0], [0], [0, 2], [0]]


@pytest.mark.parametrize(
    "source, name, size",
    [
        ("qubit[3] q; h q;", "q", 3),
        ("qubit[2] q; bit[2] c; c = measure q;", "q", 2),
        ("qubit[0] q; qubit p; h q;", "q", 0),
    ],
)
def test_bare_register_of_any_other_size_is_refused(source, name, size):
    with pytest.raises(BareRegisterOperandException) as info:
        placed(source, 0, 1, 2, 3)
    error = info.value
    assert isinstance(error, Exception) and (error.register_name, error.size) == (name, size)
    assert str(error) == (
        f"Register '{name}' of {size} qubits is used as a bare operand; index its qubits one by one"
    )


@pytest.mark.parametrize(
    "source, expected",
    [
        ("qubit x; x x;", [4]),
        # A register of two named like the gate is no bare operand either.
        ("qubit[2] x; x x[1];", [5]),
    ],
)
def test_gate_name_is_not_taken_for_a_register_of_the_same_name(source, expected):
    statement = placed(source, 4, 5)[-1]
    assert type(statement.name) is ast.Identifier and statement.name.name == "x"
    assert operands(statement) == expected


def test_classical_array_elements_and_other_names_stay_as_they_are():
    statements = placed("qubit q; array[int[8], 2] a; int i; a[1] = i; h q;", 0)
    assignment = statements[2]
    assert type(assignment.lvalue) is ast.IndexedIdentifier
    assert type(assignment.lvalue.name) is ast.Identifier and assignment.lvalue.name.name == "a"
    assert type(assignment.rvalue) is ast.Identifier and assignment.rvalue.name == "i"


def test_operands_in_nested_blocks_and_case_blocks_are_rewritten():
    source = """
    qubit[2] q;
    int i;
    if (i == 0) { x q[1]; }
    switch (i) { case 0 { h q[0]; cx q[1], r; } default { x q[0]; } }
    """
    _, branch, switch = placed("qubit r;" + source, 0, 1, 2)
    assert operands(branch.if_block[0]) == [2]
    case_block = switch.cases[0][1].statements
    assert [operands(s) for s in case_block] == [[1], [2, 0]]
    assert operands(switch.default.statements[0]) == [1]


def test_resolver_takes_exactly_a_dict():
    with pytest.raises(TypeError, match="Argument 'qubits_mapping' has incorrect type"):
        _QubitsResolver([("q", (0,))])


def test_deep_nesting_raises_recursion_error_in_a_child_process():
    code = """
import sys
from openqasm3 import ast
from orvane.configurations.rigsheet import Rigsheet
from orvane.passes.code_generation.seatplan import Seatplan
from orvane.programs import OpenQasmProgram

body = [ast.QuantumGate([], ast.Identifier("h"), [], [ast.Identifier("q")])]
for _ in range(200000):
    body = [ast.WhileLoop(ast.BooleanLiteral(True), body)]
tree = ast.Program([ast.QubitDeclaration(ast.Identifier("q"), None)] + body)
sys.setrecursionlimit(1000000)
try:
    Seatplan(Rigsheet({}, {0: ("e",)}))(OpenQasmProgram(tree))
except RecursionError:
    print("RecursionError")
"""
    result = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=120)
    assert result.returncode == 0, result.stderr
    assert result.stdout.splitlines()[-1] == "RecursionError"
