"""Gate inlining: definitions leave the tree, user calls become their bodies, and its records and errors."""
import dataclasses
import importlib.util
import inspect
import logging
import re
import subprocess
import sys
import textwrap
from pathlib import Path

import pytest
from openqasm3 import ast, dumps
from openqasm3.parser import parse

from orvane.compiler import Compiler
from orvane.configurations.coresite import Coresite, create_coresite
from orvane.passes.code_resolving.unfurler import (
    ArgumentsMismatchException,
    GateDefinitionException,
    GateResolverException,
    GateSignature,
    InliningLimitException,
    MissingDefinitionException,
    MultipleDefinitionsException,
    SignatureNotFoundException,
    UnresolvableGateException,
    Unfurler,
    _GateResolverTransformer,
    _IdentifierTransformer,
)
from orvane.passes.parsing.sitelinker import CoresitesTransformer
from orvane.passes.stagework import Optimization, Step, Validation
from orvane.programs import OpenQasmProgram, TextualProgram

from childrun import run_child
from recording_rig import recording_rigsheet

LOGGER = "orvane.passes.code_resolving.unfurler"
BUILT_IN = {GateSignature(name) for name in ("h", "x", "rx", "cx")}
BENCHMARKS = Path(__file__).parents[1] / "benchmarks"


@pytest.fixture
def records(caplog):
    caplog.set_level(logging.DEBUG, logger=LOGGER)

    def collected():
        found = [r for r in caplog.records if r.name == LOGGER]
        assert all(r.levelno == logging.DEBUG and not r.args for r in found)
        return [r.getMessage() for r in found]

    return collected


def unfurl(source, built_in=BUILT_IN):
    tree = parse(source)
    result = Unfurler(built_in)(OpenQasmProgram(tree))
    assert isinstance(result, OpenQasmProgram) and result.ast is tree
    return tree


def text(tree):
    return dumps(tree).strip()


# --- GateSignature -----------------------------------------------------------------------


def test_gate_signature_is_a_frozen_record_equal_by_name():
    rot = GateSignature("rot")
    assert rot == GateSignature(name="rot") and rot != GateSignature("rx")
    assert rot != "rot" and hash(rot) == hash(GateSignature("rot"))
    assert len({rot, GateSignature("rot"), GateSignature("h")}) == 2
    assert str(rot) == repr(rot) == "GateSignature(name='rot')"
    assert [f.name for f in dataclasses.fields(GateSignature)] == ["name"]
    with pytest.raises(dataclasses.FrozenInstanceError):
        rot.name = "h"
    with pytest.raises(TypeError):
        rot < GateSignature("s")


def test_gate_signature_from_definition_uses_the_called_class():
    definition = parse("gate rot(t) q { rx(t) q; }").statements[0]

    class Tagged(GateSignature):
        pass

    assert GateSignature.from_quantum_gate_definition(definition) == GateSignature("rot")
    assert type(Tagged.from_quantum_gate_definition(node=definition)) is Tagged


# --- The step ----------------------------------------------------------------------------


def test_unfurler_is_a_plain_step_keeping_its_set():
    gates = set(BUILT_IN)
    step = Unfurler(gates)
    assert step.built_in_gates is gates and step.name == "Unfurler"
    assert isinstance(step, Step) and not isinstance(step, (Optimization, Validation))


@pytest.mark.parametrize("cls", [Unfurler, _GateResolverTransformer])
@pytest.mark.parametrize("gates", [frozenset(BUILT_IN), list(BUILT_IN), type("Gates", (set,), {})()])
def test_built_in_gates_must_be_exactly_a_set(cls, gates):
    with pytest.raises(TypeError, match=r"^Argument 'built_in_gates' has incorrect type \(expected set"):
        cls(gates)


@pytest.mark.parametrize("mapping", [[], None, type("Mapping", (dict,), {})()])
def test_identifier_transformer_takes_exactly_a_dict(mapping):
    with pytest.raises(TypeError, match=r"^Argument 'args_transformation' has incorrect type"):
        _IdentifierTransformer(mapping)


def test_unfurler_refuses_other_programs_before_changing_anything():
    with pytest.raises(AssertionError) as info:
        Unfurler(set())(TextualProgram("gate g q { h q; }"))
    assert info.value.args == ()


# --- Inlining ----------------------------------------------------------------------------


def test_nested_definitions_inline_with_their_records(records):
    tree = unfurl("""
        qubit[2] q;
        gate twice a { h a; h a; }
        gate rot(t, p) a, b { rx(t) a; twice b; cx a, b; }
        rot(0.5, 1) q[0], q[1];
    """)
    assert text(tree) == "qubit[2] q;\nrx(0.5) q[0];\nh q[1];\nh q[1];\ncx q[0], q[1];"
    assert records() == [
        "Node h is built-in, and will stay as is.",
        "Node h is built-in, and will stay as is.",
        'Added the definition of "twice" to the bank.',
        "Node rx is built-in, and will stay as is.",
        'Transforming gate call "twice" to "twice q0"',
        "Node cx is built-in, and will stay as is.",
        'Added the definition of "rot" to the bank.',
        'Transforming gate call "rot" to "rot(x0, x1) q0, q1"',
    ]


def test_nested_call_binds_operands_through_both_levels():
    # g's call of h passes g's formals; the call of g passes the program's qubits.
    tree = unfurl("""
        qubit[3] q;
        gate h2(t) a, b { rx(t) b; cx b, a; }
        gate g(s) c, d { h2(s * 2) d, c; }
        g(0.1) q[2], q[0];
    """)
    assert text(tree).splitlines()[1:] == ["rx(0.1 * 2) q[2];", "cx q[2], q[0];"]


def test_program_with_only_built_in_calls_is_unchanged(records):
    source = "qubit[2] q; h q[0]; cx q[0], q[1]; rx(1, 2, 3) q;"
    tree = unfurl(source)
    assert tree == parse(source)
    assert records() == [f"Node {name} is built-in, and will stay as is." for name in ("h", "cx", "rx")]


def test_operands_are_the_call_nodes_themselves():
    # An argument not known to be a float is bound as a cast of the call's own node.
    tree = parse("qubit[2] q; gate g(t) a { rx(t) a; cx a, a; } g(t + 1) q[1];")
    call = tree.statements[2]
    Unfurler(BUILT_IN)(OpenQasmProgram(tree))
    rx, cx = tree.statements[1:]
    bound = rx.arguments[0]
    assert type(bound) is ast.Cast and type(bound.type) is ast.FloatType and bound.span is call.arguments[0].span
    assert bound.argument is call.arguments[0] and rx.qubits[0] is call.qubits[0]
    assert cx.qubits[0] is cx.qubits[1] is call.qubits[0]


def test_literal_parameter_is_bound_as_one_new_float_at_its_place():
    tree = parse("qubit q; gate g(t) a { rx(t) a; rx(-t) a; } g(3) q;")
    argument = tree.statements[2].arguments[0]
    Unfurler(BUILT_IN)(OpenQasmProgram(tree))
    first, second = (statement.arguments[0] for statement in tree.statements[1:])
    assert type(first) is ast.FloatLiteral and type(first.value) is float and first.value == 3.0
    assert first is second.expression and first.span is argument.span


def test_argument_negating_itself_is_refused_not_looped():
    # A hand-built argument whose minus sign holds itself has no number to read.
    code = textwrap.dedent("""
        from openqasm3 import ast
        from openqasm3.parser import parse
        from orvane.passes.code_resolving.unfurler import GateSignature, Unfurler
        from orvane.programs import OpenQasmProgram
        tree = parse("qubit q; gate g(t) a { rx(t) a; } g(1) q;")
        loop = ast.UnaryExpression(ast.UnaryOperator["-"], ast.IntegerLiteral(1))
        loop.expression = loop
        tree.statements[2].arguments[0] = loop
        try:
            Unfurler({GateSignature("rx")})(OpenQasmProgram(tree))
        except RecursionError:
            print("RecursionError")
    """)
    status, last_line, errors = run_child(code)
    assert (status, last_line) == (0, "RecursionError"), errors


def test_integer_literal_beyond_floats_is_bound_as_written():
    big = "9" * 400
    assert text(unfurl(f"qubit q; gate g(t) a {{ rx(t) a; }} g({big}) q;")).splitlines()[1] == f"rx({big}) q;"


@pytest.mark.parametrize(
    "source, received",
    [
        ("g(3) q;", [(float, 1.5)]),
        ("g(true) q;", [(float, 0.5)]),
        ("g(-3) q;", [(float, -1.5)]),
        ("gate f(b) r { g(b) r; } f(3) q;", [(float, 1.5)]),
        ("gate f(b) r { g(b + 1) r; } f(3) q;", [(float, 2.0)]),
        ("gate f r { g(3) r; } f q;", [(float, 1.5)]),
        ("rx(3 / 2) q;", [(int, 1)]),
        ("gate f(b) r { rx(3 / 2) r; rx(b) r; } f(3) q;", [(int, 1), (float, 3.0)]),
    ],
    ids=["int", "bool", "negative", "through-two-gates", "expression-over-it", "literal-in-outer-body",
         "program-division", "division-in-a-body"],
)
def test_gate_parameters_reach_the_operation_as_angles(source, received):
    # A literal given to a gate parameter divides as a float; a division written
    # in the program stays an integer division.
    values = []
    rigsheet = recording_rigsheet({"rx(theta) q;": lambda theta, q: values.append(theta)})
    Compiler(rigsheet).compile("qubit q;\ngate g(a) r { rx(a / 2) r; }\n" + source)
    assert [(type(value), value) for value in values] == received


def test_physical_qubit_operand_replaces_the_formal():
    tree = parse("gate g a { h a; }")
    tree.statements.append(ast.QuantumGate([], ast.Identifier("g"), [], [create_coresite(4)]))
    physical = tree.statements[1].qubits[0]
    Unfurler(BUILT_IN)(OpenQasmProgram(tree))
    assert isinstance(tree.statements[0].qubits[0], Coresite) and tree.statements[0].qubits[0] is physical


@pytest.mark.parametrize(
    "source, expected",
    [
        # Argument expressions are not substituted again: swapped names stay swapped.
        # Names not known to be floats are bound as casts to float.
        ("gate g(a, b) q { rx(a) q; rx(b) q; } g(b, a) r;", ["rx(float(b)) r;", "rx(float(a)) r;"]),
        # A qubit wins a name shared with a parameter.
        ("gate g(a) a { rx(a) a; } g(1) r;", ["rx(r) r;"]),
        # The callee of a call in the body is never a formal.
        ("gate g(x) q { x q; rx(x) q; } g(0.5) r;", ["x r;", "rx(0.5) r;"]),
        # Names that are not formals stay as copied.
        ("gate g q { rx(pi) q; } g r;", ["rx(pi) r;"]),
        # An argument given to a formal used twice in one statement stands in the
        # banked body twice; the arguments substituted into it are not substituted
        # again, at any depth. Inside a body the formals are floats: expressions
        # over them are bound as they are.
        ("gate g0(a) q { rx(a + a) q; } gate g1(p, s) q { g0(p - s) q; } g1(s, p) r;",
         ["rx(float(s) - float(p) + (float(s) - float(p))) r;"]),
        ("gate g0(p) q { rx(p) q; } gate g1(p) q { g0(p + p) q; } gate g2(p) q { g1(p * 3) q; }"
         " gate g3(p) q { g2(p - 1) q; } g3(p) r;",
         ["rx((float(p) - 1) * 3 + (float(p) - 1) * 3) r;"]),
        # Integer and truth literals given to a parameter are bound as floats.
        ("gate g(a, b, c) q { rx(a) q; rx(b) q; rx(c) q; } g(2, false, 1.5) r;",
         ["rx(2.0) r;", "rx(0.0) r;", "rx(1.5) r;"]),
        # Any other argument is bound as it is when it is known to be a float, else cast to float.
        ("gate g(a, b, c) q { rx(a) q; rx(b) q; rx(c) q; } g(2 - 1, -1.5, 1.5 * b) r;",
         ["rx(float(2 - 1)) r;", "rx(-1.5) r;", "rx(1.5 * b) r;"]),
        ("gate g(a, b) q { rx(a / b) q; } g(b < 1, float(b)) r;", ["rx(float(b < 1) / float(b)) r;"]),
    ],
)
def test_substitution(source, expected):
    assert text(unfurl("qubit r; " + source)).splitlines()[1:] == expected


def test_each_call_gets_fresh_statements_and_the_bank_keeps_its_body():
    tree = parse("qubit[2] q; gate g a { h a; } g q[0]; g q[1];")
    resolver = _GateResolverTransformer(set(BUILT_IN))
    resolver.visit(tree)
    first, second = tree.statements[1:]
    assert text(tree).splitlines()[1:] == ["h q[0];", "h q[1];"]
    (definition,) = resolver._signature_to_definition.values()
    assert first.name is not second.name and definition.body[0].qubits[0].name == "a"


def definition(source):
    return parse(source).statements[0]


def test_definition_in_a_block_is_callable_after_it_anywhere():
    # The parser keeps definitions global; a tree built by hand may nest them.
    tree = parse("qubit q; if (true) { h q; } g q;")
    tree.statements[1].if_block.insert(0, definition("gate g a { x a; }"))
    Unfurler(BUILT_IN)(OpenQasmProgram(tree))
    assert text(tree) == "qubit q;\nif (true) {\n  h q;\n}\nx q;"


def test_definitions_and_calls_in_switch_cases_are_resolved():
    tree = parse("""
        qubit q; int i;
        switch (i) { case 0 { g q; } default { g q; } }
    """)
    tree.statements[2].cases[0][1].statements.insert(0, definition("gate g a { x a; }"))
    Unfurler(BUILT_IN)(OpenQasmProgram(tree))
    assert text(tree).splitlines()[2:] == ["switch (i) {", "  case 0 {", "    x q;", "  }",
                                           "  default {", "    x q;", "  }", "}"]


def test_uncalled_definitions_are_removed_and_the_step_can_run_again(records):
    source = "gate g a { h a; } gate unused a { g a; }"
    assert unfurl(source).statements == unfurl(source).statements == []


# --- Registration ------------------------------------------------------------------------


def test_duplicate_definition_written_alike_is_ignored(records):
    tree = unfurl("qubit q; gate g a { h a; } gate g a { h a; } g q;")
    assert text(tree) == "qubit q;\nh q;"
    assert records()[1:4] == ['Added the definition of "g" to the bank.',
                              "Node h is built-in, and will stay as is.",
                              "Ignoring duplicated definition"]


def test_duplicate_definition_written_alike_after_expansion_is_ignored():
    # The second body calls the first g, whose expansion is exactly h a.
    tree = unfurl("qubit q; gate k a { h a; } gate g a { h a; } gate g a { k a; } g q;")
    assert text(tree) == "qubit q;\nh q;"


@pytest.mark.parametrize(
    "source, name",
    [("gate g a { h a; } gate g a { x a; }", "g"), ("gate h a { x a; }", "h")],
    ids=["different-body", "built-in-name"],
)
def test_conflicting_definition_is_refused(source, name):
    with pytest.raises(MultipleDefinitionsException) as info:
        unfurl(source)
    error = info.value
    assert error.definition_signature == GateSignature(name)
    assert isinstance(error.node, ast.QuantumGateDefinition) and error.node.body[0].name.name == "x"
    assert str(error) == (f"Two definitions of the same signature: GateSignature(name='{name}'), "
                          f"second signature found at {error.node}.")


def test_conflict_shows_the_expanded_body():
    with pytest.raises(MultipleDefinitionsException) as info:
        unfurl("gate k a { x a; } gate g a { h a; } gate g b { k b; }")
    assert info.value.node.body[0].name.name == "x"


# --- Errors ------------------------------------------------------------------------------


def test_call_before_its_definition_is_not_found():
    with pytest.raises(SignatureNotFoundException) as info:
        unfurl("qubit q; g q; gate g a { h a; }")
    assert isinstance(info.value.node, ast.QuantumGate) and info.value.node.name.name == "g"
    assert str(info.value) == f"Didn't find a signature for {info.value.node}."


@pytest.mark.parametrize(
    "source, gate, missing",
    [
        ("gate g a { g a; }", "g", "g"),
        ("gate g a { h a; later a; } gate later a { g a; }", "g", "later"),
        ("gate f a { h a; } gate g a { f a; nowhere a; }", "g", "nowhere"),
    ],
    ids=["self", "forward", "undefined"],
)
def test_unresolved_call_in_a_body_names_its_definition(source, gate, missing):
    with pytest.raises(MissingDefinitionException) as info:
        unfurl(source)
    error = info.value
    assert error.definition_signature == GateSignature(gate)
    assert error.node.name.name == missing
    assert isinstance(error.__cause__, SignatureNotFoundException) and error.__cause__.node is error.node
    assert str(error) == f"Error at GateSignature(name='{gate}'): Unresolved gate call: {error.node}"


@pytest.mark.parametrize(
    "call, kind, expected, given",
    [("g(1) q;", "qubit", 2, 1), ("g(1, 2) q;", "argument", 1, 2), ("g(1, 2) q, q, q;", "argument", 1, 2),
     ("g q, q;", "argument", 1, 0)],
)
def test_wrong_counts_are_refused_arguments_first(call, kind, expected, given):
    with pytest.raises(ArgumentsMismatchException) as info:
        unfurl("qubit q; gate g(t) a, b { rx(t) a; } " + call)
    error = info.value
    assert error.argument_type == kind and error.gate_definition.name.name == "g"
    assert str(error) == f"The gate definition of 'g' requires {expected} {kind}s, but {given} were provided."


def test_wrong_count_in_a_body_is_raised_as_it_is():
    with pytest.raises(ArgumentsMismatchException):
        unfurl("gate f a, b { cx a, b; } gate g a { f a; }")


def test_mismatch_text_asserts_it_describes_a_call():
    definition = parse("gate g a { h a; }").statements[0]
    error = ArgumentsMismatchException(definition, definition, "qubit")
    with pytest.raises(AssertionError):
        str(error)
    with pytest.raises(TypeError, match="Argument 'argument_type' has incorrect type"):
        ArgumentsMismatchException(definition, definition, 1)


@pytest.mark.parametrize(
    "source",
    [
        "qubit q; inv @ h q;",
        "qubit q; gate g a { h a; } ctrl @ g q, q;",
        "gate g a { pow(2) @ h a; }",
        "qubit q; int i; switch (i) { case 0 { inv @ h q; } }",
    ],
    ids=["built-in", "user", "in-body", "in-case-block"],
)
def test_modifiers_are_refused_first(source):
    with pytest.raises(NotImplementedError, match="^Modifiers are not yet implemented$"):
        unfurl(source)


def test_error_hierarchy():
    assert GateResolverException.__bases__ == (Exception,)
    assert UnresolvableGateException.__bases__ == (GateResolverException,)
    assert SignatureNotFoundException.__bases__ == ArgumentsMismatchException.__bases__ == (
        UnresolvableGateException,)
    assert GateDefinitionException.__bases__ == (GateResolverException,)
    assert MultipleDefinitionsException.__bases__ == MissingDefinitionException.__bases__ == (
        GateDefinitionException,)
    assert InliningLimitException.__bases__ == (GateResolverException,)
    error = MissingDefinitionException(definition_signature=GateSignature("g"), node="n")
    assert (error.node, error.definition_signature) == ("n", GateSignature("g"))


# --- Overridable hooks ----------------------------------------------------------------


def test_built_in_test_is_looked_up_on_the_walker():
    class EverythingBuiltIn(_GateResolverTransformer):
        def _is_built_in(self, node):
            return True

    tree = parse("qubit q; mystery q;")
    EverythingBuiltIn(set()).visit(tree)
    assert text(tree) == "qubit q;\nmystery q;"


def test_built_in_test_asks_the_signature_search_of_the_walker():
    # An overriding search, in a subclass or on the instance, decides what is built in.
    class SearchSaysBuiltIn(_GateResolverTransformer):
        @staticmethod
        def _find_best_matching_signature(node, collection):
            return GateSignature(node.name.name)

    tree = parse("qubit q; mystery q;")
    SearchSaysBuiltIn(set()).visit(tree)
    assert text(tree) == "qubit q;\nmystery q;"
    walker = _GateResolverTransformer({"h"})
    calls = []
    walker._find_best_matching_signature = lambda node, collection: calls.append(node.name.name)
    assert walker._is_built_in(parse("qubit q; mystery q;").statements[1]) is True
    assert calls == ["mystery"]
    plain = _GateResolverTransformer({GateSignature("h")})
    statements = parse("qubit q; h q; x q;").statements
    assert [plain._is_built_in(statement) for statement in statements[1:]] == [True, False]


def test_deep_argument_expression_fails_cleanly(run_isolated):
    # A body expression nested far deeper than the recursion limit: the step
    # fails with RecursionError, at the default and at a raised limit, instead
    # of crashing.
    run_isolated("""
        import sys
        from openqasm3 import ast
        from openqasm3.parser import parse
        from orvane.passes.code_resolving.unfurler import GateSignature, Unfurler
        from orvane.programs import OpenQasmProgram
        outcomes = []
        for limit in (1000, 10**6):
            sys.setrecursionlimit(limit)
            tree = parse("qubit q; gate g(t) a { rx(t) a; } g(0) q;")
            expression = ast.IntegerLiteral(1)
            for _ in range(200000):
                expression = ast.UnaryExpression(ast.UnaryOperator["-"], expression)
            tree.statements[1].body[0].arguments[0] = expression
            try:
                Unfurler({GateSignature("rx")})(OpenQasmProgram(tree))
            except RecursionError:
                outcomes.append("RecursionError")
        print(outcomes)
    """, expect="['RecursionError', 'RecursionError']")


def test_body_copies_are_trees_of_new_nodes():
    # A node shared in a body gets one copy for each place; a span shared by
    # nodes stays shared in the copy, as a deep copy shares it.
    definition = parse("gate g(t) a { rx(-t) a; }").statements[0]
    statement = definition.body[0]
    shared = ast.FloatLiteral(0.5)
    shared.span = statement.span
    statement.arguments = [ast.BinaryExpression(ast.BinaryOperator["+"], shared, shared)]
    statement.qubits = [create_coresite(3)]
    (copied,) = _IdentifierTransformer({}).transform_statements_of_gate_definition(definition)
    assert copied == statement and copied is not statement
    expression = copied.arguments[0]
    assert expression.lhs == expression.rhs == shared
    assert len({id(expression.lhs), id(expression.rhs), id(shared)}) == 3
    assert copied.span == statement.span and copied.span is not statement.span
    assert expression.lhs.span is expression.rhs.span is copied.span
    assert type(copied.qubits[0]) is Coresite and copied.qubits[0] is not statement.qubits[0]
    assert expression.op is ast.BinaryOperator["+"]


def test_deep_duplicate_definitions_end_in_recursion_error():
    """Two deep definitions of one gate are compared through the stack-watching
    guard: a raised recursion limit gives RecursionError, never a crash."""
    code = textwrap.dedent(
        """
        import sys
        from openqasm3 import ast
        from orvane.passes.code_resolving.unfurler import GateSignature, Unfurler
        from orvane.programs import OpenQasmProgram

        def definition():
            angle = ast.IntegerLiteral(1)
            for _ in range(300000):
                angle = ast.UnaryExpression(ast.UnaryOperator["-"], angle)
            call = ast.QuantumGate([], ast.Identifier("rz"), [angle], [ast.Identifier("a")])
            return ast.QuantumGateDefinition(ast.Identifier("g"), [], [ast.Identifier("a")], [call])

        program = OpenQasmProgram(ast.Program([definition(), definition()]))
        sys.setrecursionlimit(10000000)
        try:
            Unfurler({GateSignature("rz")})(program)
        except RecursionError:
            print("RecursionError")
        """
    )
    result = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=300)
    assert result.returncode == 0, result.stderr[-2000:]
    assert result.stdout.splitlines()[-1:] == ["RecursionError"]


def test_copy_hook_that_changes_a_node_fails_as_deepcopy_does():
    """A value whose copy hook deletes another field of its node: the body copy
    holds each entry while copying it and fails as copy.deepcopy's loop does."""
    code = textwrap.dedent(
        """
        from openqasm3 import ast
        from orvane.passes.code_resolving.unfurler import GateSignature, Unfurler
        from orvane.programs import OpenQasmProgram

        class Meddler:
            def __deepcopy__(self, memo):
                for name in ("later", "last"):
                    call.__dict__.pop(name, None)
                return self

        call = ast.QuantumGate([], ast.Identifier("h"), [], [ast.Identifier("a")])
        call.meddler = Meddler()
        call.later = [ast.Identifier("a") for _ in range(100)]
        call.last = ast.Identifier("a")
        gate = ast.QuantumGateDefinition(ast.Identifier("g"), [], [ast.Identifier("a")], [call])
        use = ast.QuantumGate([], ast.Identifier("g"), [], [ast.Identifier("q")])
        try:
            Unfurler({GateSignature("h")})(OpenQasmProgram(ast.Program([gate, use])))
        except RuntimeError as error:
            print(error)
        """
    )
    result = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=120)
    assert result.returncode == 0, result.stderr[-2000:]
    assert result.stdout.splitlines()[-1:] == ["dictionary changed size during iteration"]


# --- The bound on inlining ----------------------------------------------------------


def doubling(gates, calls=""):
    """Gates g0 .. g<gates - 1>, each calling the one before twice, then `calls`."""
    lines = ["qubit q;", "gate g0 a { h a; }"]
    lines += [f"gate g{j} a {{ g{j - 1} a; g{j - 1} a; }}" for j in range(1, gates)]
    return "\n".join(lines + [calls])


def chain(gates):
    """Gates whose bodies call the one before with a growing argument expression."""
    lines = ["qubit q;", "gate g0(p) a { rx(p) a; }"]
    lines += [f"gate g{j}(p) a {{ g{j - 1}(p + 1) a; }}" for j in range(1, gates)]
    return "\n".join(lines)


def spread(places, terms, calls):
    """A gate using its parameter in `places` operations, called `calls` times with an argument
    of `terms` terms."""
    body = " ".join(["rx(t) a;"] * places)
    argument = " + ".join(["f"] * terms)
    return "\n".join(["qubit q;", "float f = 0.5;", f"gate g(t) a {{ {body} }}"] + [f"g({argument}) q;"] * calls)


def indexed(levels, uses, index_length):
    """Gates g1 .. g<levels>, each using the one before `uses` times on its qubit, then a call of
    the last on a qubit whose constant index is an expression of about `index_length` characters."""
    lines = ["qubit[2] q;", "gate g0 a { h a; }"]
    lines += [f"gate g{j} a {{ {f'g{j - 1} a; ' * uses}}}" for j in range(1, levels + 1)]
    index = "0"
    while len(index) < index_length:
        index = f"({index}+{index})"
    return "\n".join(lines + [f"g{levels} q[{index}];"])


@pytest.mark.parametrize(
    "program, recursion_limit, refused",
    [
        ("doubling(24)", 1000, ("g17", 20)),
        ("chain(4000)", 10**6, ("g998", 1001)),
        ("doubling(17, 'g16 q;\\n' * 4)", 1000, ("g16", 22)),
        ("spread(3000, 150, 10)", 1000, ("g", 5)),
        ("indexed(4, 15, 16000)", 1000, ("g4", 7)),
    ],
    ids=["doubling-definitions", "growing-chain", "top-level-calls", "large-argument-in-many-places",
         "large-qubit-index-in-many-places"],
)
def test_inlining_past_its_limit_is_refused_in_bounded_memory_and_time(program, recursion_limit, refused):
    # Unbounded, the first two take over 6 GB; the fourth, a program of 33 kB,
    # makes code generation build 30,000 values of its 300-node argument; the
    # last, of 16 kB, has every later step walk its 8,000-node qubit index at
    # each of 50,625 places, for minutes. Refused, each stays within the 1 GiB
    # address space the child is given, and well within its minute. The third
    # is refused at its fourth call, after three calls that fit; the fourth at
    # its second and the last at its first, since an argument and a qubit
    # operand count at every place after the first where they stand for a
    # formal. The count starts afresh with the next compilation, which needs 40%
    # of the limit.
    code = textwrap.dedent(f"""
        import resource, sys
        resource.setrlimit(resource.RLIMIT_AS, (1 << 30, 1 << 30))
        sys.setrecursionlimit({recursion_limit})
        from orvane.compiler import CompilationException, Compiler
        from recording_rig import recording_rigsheet
    """) + "".join(inspect.getsource(f) for f in (doubling, chain, spread, indexed)) + textwrap.dedent(f"""
        try:
            Compiler(recording_rigsheet()).compile({program})
        except CompilationException as error:
            limit = error.__cause__
        Compiler(recording_rigsheet()).compile(doubling(17))
        print(type(limit).__name__, limit.node.name.name, limit.node.span.start_line, limit.limit, limit)
    """)
    status, last_line, errors = run_child(code, cwd=Path(__file__).parent, timeout=60)
    assert status == 0, errors[-3000:]
    gate, line = refused
    assert last_line == (f'InliningLimitException {gate} {line} 1000000 Inlining the gate "{gate}" takes the '
                         "program over the limit of 1000000 syntax-tree nodes that gate inlining may create.")


def called_on(operand, calls=400, places=1000):
    """A gate using its qubit at `places` places of one statement, called `calls` times on `operand`."""
    lines = ["qubit[4] q;", "int n = 1;", "gate g a { barrier " + ", ".join(["a"] * places) + "; }"]
    return "\n".join(lines + [f"g {operand};"] * calls)


@pytest.mark.parametrize("operand", ["q[3]", "q[-1]", "q", "$2"])
def test_a_qubit_read_as_a_name_costs_nothing_at_further_places(operand):
    # The copies of the 400 calls come to 400,400 nodes, within the limit. A
    # qubit given by its name, by a name with a literal index or as a physical
    # qubit is read at each place as a name is, and adds nothing there.
    tree = CoresitesTransformer().visit(parse(called_on(operand)))
    first, last = (call.qubits[0] for call in (tree.statements[3], tree.statements[-1]))
    Unfurler(BUILT_IN)(OpenQasmProgram(tree))
    barriers = tree.statements[2:]
    assert len(barriers) == 400
    assert all(qubit is first for qubit in barriers[0].qubits) and all(qubit is last for qubit in barriers[-1].qubits)


@pytest.mark.parametrize(
    "operand, line",
    [("q[1 + 1]", 204), ("q[-(-1)]", 204), ("q[{1}]", 254), ("q[0][0]", 254), ("q[n]", 337)],
)
def test_any_other_qubit_counts_its_nodes_at_further_places(operand, line):
    # Each of these adds its nodes but the name's at each of the 999 further
    # places of each call, which takes the program over the limit at the call
    # of the given line.
    tree = CoresitesTransformer().visit(parse(called_on(operand)))
    with pytest.raises(InliningLimitException) as refused:
        Unfurler(BUILT_IN)(OpenQasmProgram(tree))
    assert refused.value.node.span.start_line == line


def test_a_benchmark_sized_program_is_inlined():
    # The generated benchmark program of 1,000 lines with its blocks repeated up
    # to 180,000 lines, nearly twice the largest benchmark, so that the
    # benchmark programs stay within 56% of the limit (parsing that many would
    # take a minute). Each call is replaced where it stands, so repeating a
    # block's statement objects gives the inlining work of repeated blocks.
    spec = importlib.util.spec_from_file_location("generated", BENCHMARKS / "generated.py")
    generated = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(generated)
    source = generated.program(1000)
    tree = parse(source)
    header = len(parse(generated.HEADER).statements)
    tree.statements[header:] = tree.statements[header:] * (180_000 // len(source.splitlines()))
    built_in = {GateSignature(name) for name in ("rz", "sx", "x", "cx", "measure")}
    Unfurler(built_in)(OpenQasmProgram(tree))
    gates = {statement.name.name for statement in tree.statements if isinstance(statement, ast.QuantumGate)}
    assert gates == {"rz", "sx", "cx"}


def test_a_deep_legitimate_expansion_compiles():
    # Twelve levels of gates calling the one below twice: 4096 inlined operations.
    program = Compiler(recording_rigsheet()).compile(doubling(13, "g12 q;")).result_program
    assert str(program.dsl_program).count("align('h', '0')") == 4096
