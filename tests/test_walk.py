"""The native tree walk against openqasm3's own QASMVisitor and QASMTransformer."""
import copy
import textwrap

import pytest
from openqasm3 import ast, parse
from openqasm3.visitor import QASMTransformer, QASMVisitor

probe = pytest.importorskip("_pyhost_probe")

PROGRAMS = {
    "gates and measurement": """
        OPENQASM 3.0;
        include "stdgates.inc";
        qubit[2] q;
        bit[2] c;
        gate g(theta) a, b { rz(theta) a; cx a, b; }
        g(pi / 2) q[0], q[1];
        c[0] = measure q[0];
        reset q;
        barrier q;
    """,
    "classical control flow": """
        input int n;
        output int acc;
        int[32] i = 0;
        while (i < n) { acc += i * 2; i += 1; }
        for int k in [0:2:10] { if (k == 4) { acc = -acc; } else { acc = acc ^ k; } }
        for int j in {1, 2, 3} { acc = acc + j; }
    """,
    "switch and arrays": """
        int s = 2;
        array[int[8], 3] a = {1, 2, 3};
        switch (s) {
            case 1, 2 { a[0] = s; }
            case 3 { a[1] = s + 1; }
            default { a[2] = 0; }
        }
    """,
    "nested expressions": "float f = ((1 + 2) * (3 - 4)) / sin(0.5) ** 2; bool b = !(f > 1) && true;",
}


@pytest.fixture(params=sorted(PROGRAMS))
def tree(request):
    return parse(textwrap.dedent(PROGRAMS[request.param]))


NODE_CLASSES = [
    cls for cls in vars(ast).values() if isinstance(cls, type) and issubclass(cls, ast.QASMNode)
]


def recording(base):
    """A subclass of `base` whose handlers record every node, then walk on."""

    def handler(name):
        def visit(self, node, context=None):
            self.calls.append((name, id(node), context))
            return self.generic_visit(node, context) if context else self.generic_visit(node)

        return visit

    namespace = {f"visit_{cls.__name__}": handler(cls.__name__) for cls in NODE_CLASSES}
    cls = type(f"Recording{base.__name__}", (base,), namespace)

    def init(self):
        self.calls = []

    cls.__init__ = init
    return cls


class TestVisitorMatchesReference:
    @pytest.mark.parametrize("context", [None, 0, [], ["ctx"]])
    def test_same_handler_calls(self, tree, context):
        reference, native = recording(QASMVisitor)(), recording(probe.NativeVisitor)()
        reference.visit(tree, context)
        native.visit(tree, context)
        assert native.calls == reference.calls
        assert len(native.calls) > 5

    def test_generic_walk_without_handlers_visits_nothing_else(self, tree):
        # Without handlers the walk only recurses; it returns None like the reference.
        assert probe.NativeVisitor().visit(tree) is None
        assert probe.NativeVisitor().generic_visit(tree) is None

    def test_handler_walking_on_from_native_code(self, tree):
        counted = probe.CountingVisitor()
        counted.seen = []
        counted.visit(tree)

        class Reference(QASMVisitor):
            seen = []

            def visit_Identifier(self, node):
                self.seen.append(node.name)
                self.generic_visit(node)

        reference = Reference()
        reference.visit(tree)
        assert counted.seen == reference.seen


class TestOverridesAreHonoured:
    def test_subclass_generic_visit(self):
        tree = parse("int x = 1; x = x + 2;")

        class Counting(probe.NativeVisitor):
            def __init__(self):
                self.generic = []

            def generic_visit(self, node, context=None):
                self.generic.append(type(node).__name__)
                return super().generic_visit(node, context)

        walker = Counting()
        walker.visit(tree)
        assert walker.generic[0] == "Program"
        assert walker.generic.count("Identifier") == 3

    def test_instance_attribute_handler(self):
        tree = parse("int x = 1; x = 2;")
        walker = probe.NativeVisitor()
        seen = []
        walker.visit_IntegerLiteral = lambda node: seen.append(node.value)
        walker.visit(tree)
        assert seen == [1, 2]

    def test_handlers_changed_between_walks(self):
        tree = parse("int x = 1; x = 2;")
        seen = []

        class Walker(probe.NativeVisitor):
            pass

        Walker().visit(tree)
        Walker.visit_IntegerLiteral = lambda self, node: seen.append(node.value)
        Walker().visit(tree)
        walker = Walker()
        walker.state = "set during the walk"
        walker.visit_IntegerLiteral = lambda node: seen.append(-node.value)
        walker.visit(tree)
        del Walker.visit_IntegerLiteral
        Walker().visit(tree)
        assert seen == [1, 2, -1, -2]

    def test_mixin_overriding_visit(self):
        tree = parse("int x = 1;")

        class Mixin:
            def visit(self, node, context=None):
                self.order.append(type(node).__name__)
                return super().visit(node, context)

        class Walker(Mixin, probe.NativeVisitor):
            order = []

        Walker().visit(tree)
        assert Walker.order[:3] == ["Program", "ClassicalDeclaration", "IntType"]

    def test_handler_receives_context_only_when_truthy(self):
        tree = parse("int x = 1;")
        received = []

        class Walker(probe.NativeVisitor):
            def visit_IntegerLiteral(self, node, *context):
                received.append(context)

        Walker().visit(tree, 0)
        Walker().visit(tree, "ctx")
        assert received == [(), ("ctx",)]


    @pytest.mark.parametrize("hook", ["handler lookup", "context truth"])
    def test_walk_started_by_host_code_while_a_node_is_dispatched(self, hook):
        """Host code run while a transformer dispatches a node (a handler found by
        a full attribute lookup, the truth test of the context) starts a visitor's
        walk: the transformer still walks the node as a transformer."""

        def other_walk():
            probe.NativeVisitor().visit(ast.Identifier("x"))

        class Context:
            def __bool__(self):
                other_walk()
                return True

        class Walker(probe.NativeTransformer):
            @property
            def visit_IntegerLiteral(self):
                other_walk()
                raise AttributeError("visit_IntegerLiteral")

        literal = ast.IntegerLiteral(1)
        statement = ast.ExpressionStatement(literal)
        if hook == "handler lookup":
            assert Walker().visit(statement) is statement
        else:
            assert probe.NativeTransformer().visit(statement, Context()) is statement
        assert statement.expression is literal


def bump(node):
    return ast.IntegerLiteral(node.value + 100)


class Edits:
    """Handlers shared by the reference and the native transformer."""

    def visit_IntegerLiteral(self, node):
        return bump(node)

    def visit_QuantumReset(self, node):
        return None

    def visit_QuantumBarrier(self, node):
        return [node, ast.QuantumReset(ast.Identifier("r"))]


class TestTransformerMatchesReference:
    def test_same_tree(self, tree):
        expected, actual = copy.deepcopy(tree), copy.deepcopy(tree)
        result_expected = type("R", (Edits, QASMTransformer), {})().visit(expected)
        result_actual = type("N", (Edits, probe.NativeTransformer), {})().visit(actual)
        assert result_actual is actual and result_expected is expected
        assert actual == expected

    def test_list_keeps_identity_and_drops_splices(self):
        tree = parse("qubit q; reset q; barrier q; int x = 3;")
        statements = tree.statements
        type("N", (Edits, probe.NativeTransformer), {})().visit(tree)
        assert tree.statements is statements
        kinds = [type(s).__name__ for s in statements]
        assert kinds == ["QubitDeclaration", "QuantumBarrier", "QuantumReset", "ClassicalDeclaration"]
        assert statements[3].init_expression.value == 103

    @pytest.mark.parametrize("base", [QASMTransformer, probe.NativeTransformer])
    def test_deleting_a_single_field_fails_as_the_reference_does(self, base):
        tree = parse("int x = 3;")

        class Drop(base):
            def visit_IntegerLiteral(self, node):
                return None

        with pytest.raises(RuntimeError, match="dictionary changed size during iteration"):
            Drop().visit(tree)
        assert "init_expression" not in vars(tree.statements[0])


def integers_seen(walker, source):
    """The values of the integer literals that a subclass of `walker` visits in `source`."""
    seen = []

    class Walker(walker):
        def visit_IntegerLiteral(self, node):
            seen.append(node.value)

    Walker().visit(parse(source))
    return seen


SWITCH = """
int s = 1;
qubit q;
switch (s) {
    case 1, 2 { s = 3; }
    default { s = 4; }
}
"""


class TestSwitchCases:
    @pytest.mark.parametrize(
        "walker, expected",
        [
            (probe.NativeVisitor, [1, 3, 4]),
            (probe.BlockVisitor, [1, 3, 4]),
            (probe.CaseVisitor, [1, 1, 2, 3, 4]),
        ],
    )
    def test_which_parts_of_a_case_are_entered(self, walker, expected):
        seen = integers_seen(walker, SWITCH)
        # The reference walk never enters the cases: its default block only.
        assert sorted(seen) == sorted(expected if walker is not probe.NativeVisitor else [1, 4])

    def test_transformer_rewrites_labels_and_blocks(self):
        tree = parse(SWITCH)
        switch = tree.statements[2]
        labels = switch.cases[0][0]

        class Bump(probe.CaseTransformer):
            def visit_IntegerLiteral(self, node):
                return bump(node)

        Bump().visit(tree)
        new_labels, block = switch.cases[0]
        assert new_labels is labels
        assert [label.value for label in labels] == [101, 102]
        assert block.statements[0].rvalue.value == 103
        assert switch.default.statements[0].rvalue.value == 104


INDEXED = """
qubit[4] q;
array[int[8], 4] a;
x q[1], q[{2, 3}];
a[0:2] = 4;
"""


class TestIndexLists:
    @pytest.mark.parametrize(
        "walker, expected",
        [
            (probe.NativeVisitor, [4, 8, 4, 2, 3, 4]),
            (probe.IndexVisitor, [4, 8, 4, 1, 2, 3, 0, 2, 4]),
        ],
    )
    def test_which_indices_are_entered(self, walker, expected):
        # A set of indices is a node of its own and always walked.
        assert integers_seen(walker, INDEXED) == expected

    def test_transformer_refills_each_index_list_in_place(self):
        tree = parse(INDEXED)
        operand, selection = tree.statements[2].qubits
        target = tree.statements[3].lvalue
        index_lists = [operand.indices[0], target.indices[0]]

        class Bump(probe.IndexTransformer):
            def visit_IntegerLiteral(self, node):
                return bump(node)

            def visit_RangeDefinition(self, node):
                self.generic_visit(node)
                return [node.start, node.end]

        Bump().visit(tree)
        assert all(a is b for a, b in zip([operand.indices[0], target.indices[0]], index_lists))
        assert [index.value for index in operand.indices[0]] == [101]
        assert [index.value for index in selection.indices[0].values] == [102, 103]
        # A handler's list result is spliced into the index list.
        assert [index.value for index in target.indices[0]] == [100, 102]


def _equality_pairs():
    """Pairs of values with what the host's `==` says of them."""
    source = textwrap.dedent(PROGRAMS["gates and measurement"])
    a, b = parse(source), parse(source)
    changed = parse(source.replace("pi / 2", "pi / 3"))
    nan = ast.FloatLiteral(float("nan"))

    class Loose(ast.Identifier):
        def __eq__(self, other):
            return isinstance(other, ast.Identifier)

        __hash__ = None

    class Plain(ast.Identifier):
        pass

    return {
        "same text, other spans": (a, b),
        "one literal changed": (a, changed),
        "list lengths differ": ([ast.Identifier("x")], [ast.Identifier("x")] * 2),
        "other classes": (ast.Identifier("x"), Plain("x")),
        "subclass without own equality": (Plain("x"), Plain("x")),
        "handwritten equality": (Loose("x"), Loose("y")),
        "nan by identity": (ast.ExpressionStatement(nan), ast.ExpressionStatement(nan)),
        "nan by value": (ast.FloatLiteral(float("nan")), ast.FloatLiteral(float("nan"))),
        "tuples": ((ast.Identifier("x"), 1), (ast.Identifier("x"), 1)),
    }


class TestTreeEquality:
    @pytest.mark.parametrize("name", sorted(_equality_pairs()))
    def test_agrees_with_the_host_comparison(self, name):
        a, b = _equality_pairs()[name]
        assert probe.tree_equal(a, b) is (a == b)

    def test_errors_of_a_comparison_travel(self):
        class Failing(ast.Identifier):
            def __eq__(self, other):
                raise ValueError("no comparison")

        with pytest.raises(ValueError, match="no comparison"):
            probe.tree_equal(ast.ExpressionStatement(Failing("x")), ast.ExpressionStatement(Failing("x")))


class TestTreeSize:
    @pytest.mark.parametrize(
        "text, size",
        [("1", 1), ("x + 1", 3), ("-(x * 2)", 4), ("a[i + 1]", 5), ("f(x, 1.5)", 4), ("float[32](x)", 4)],
    )
    def test_counts_the_nodes_of_an_expression(self, text, size):
        assert probe.tree_size(parse(f"y = {text};").statements[0].rvalue) == size

    def test_counts_nodes_in_lists_tuples_and_every_place_they_stand(self):
        shared = ast.BinaryExpression(ast.BinaryOperator["+"], ast.Identifier("x"), ast.IntegerLiteral(1))
        twice = ast.BinaryExpression(ast.BinaryOperator["*"], shared, shared)
        assert probe.tree_size(twice) == 7
        assert probe.tree_size([twice, (shared, "text", 3)]) == 10
        assert probe.tree_size(parse("qubit[2] q; h q[0];").statements[1]) == 5
        assert (probe.tree_size(None), probe.tree_size("x"), probe.tree_size(ast.Span(1, 0, 1, 0))) == (0, 0, 0)


class TestDeepInputNeverCrashes:
    def test_handler_lookup_that_runs_host_code(self, run_isolated):
        """The instance dictionary holds a key whose `__eq__` runs during the
        handler lookup, takes the handler from the class and gives the instance
        a new dictionary: the walk ends as openqasm3's own walk does."""
        run_isolated(
            """
            from openqasm3 import ast
            from openqasm3.visitor import QASMVisitor
            import _pyhost_probe as probe

            def walk(base):
                seen = []

                class Walker(base):
                    def visit_Identifier(self, node):
                        seen.append(node.name)

                class Key:
                    def __hash__(self):
                        return hash("visit_Identifier")

                    def __eq__(self, other):
                        walker.__dict__ = {}
                        if hasattr(Walker, "visit_Identifier"):
                            del Walker.visit_Identifier
                        return False

                for _ in range(3):
                    walker = Walker()
                    walker.__dict__["visitor_state"] = [0] * 1000
                    walker.__dict__[Key()] = [1] * 1000
                    walker.visit(ast.Identifier("x"))
                return seen

            print(walk(probe.NativeVisitor) == walk(QASMVisitor) == ["x"])
            """,
            "True",
        )

    def test_deep_trees_compared(self, run_isolated):
        run_isolated(
            """
            import sys
            from openqasm3 import ast
            from _pyhost_probe import tree_equal

            def deep():
                expression = ast.IntegerLiteral(1)
                for _ in range(300000):
                    expression = ast.UnaryExpression(ast.UnaryOperator["-"], expression)
                return expression

            sys.setrecursionlimit(10000000)
            try:
                tree_equal(deep(), deep())
            except RecursionError:
                print("RecursionError")
            """,
            "RecursionError",
        )

    @pytest.mark.parametrize("limit", [1000, 50000, 1000000])
    def test_nested_switch_statements_in_sitelinker(self, run_isolated, limit):
        run_isolated(
            f"""
            import sys
            from openqasm3 import ast
            from orvane.programs import OpenQasmProgram
            from orvane.passes.parsing.sitelinker import Sitelinker

            inner = ast.CompoundStatement([ast.QuantumReset(ast.Identifier("$1"))])
            for _ in range(20000):
                switch = ast.SwitchStatement(ast.IntegerLiteral(1), [([ast.IntegerLiteral(1)], inner)], None)
                inner = ast.CompoundStatement([switch])
            sys.setrecursionlimit({limit})
            try:
                Sitelinker()(OpenQasmProgram(ast.Program(inner.statements)))
            except RecursionError:
                print("RecursionError")
            """,
            "RecursionError",
        )

    def test_passes_nested_as_each_others_steps(self, run_isolated):
        run_isolated(
            """
            import sys
            from orvane.configurations.runcharter import Runcharter
            from orvane.passes.stagework import Stagework, Step
            from orvane.programs import TextualProgram

            class Same(Step):
                def __call__(self, program):
                    return program

            step = Same()
            for _ in range(200000):
                step = Stagework((step,), Runcharter())
            sys.setrecursionlimit(1000000)
            try:
                step(TextualProgram("x"))
            except RecursionError:
                print("RecursionError")
            """,
            "RecursionError",
        )

    def test_deep_native_walk_with_python_handlers(self, run_isolated):
        run_isolated(
            """
            import sys
            from openqasm3 import ast
            from _pyhost_probe import NativeTransformer

            expression = ast.IntegerLiteral(1)
            for _ in range(200000):
                expression = ast.UnaryExpression(ast.UnaryOperator["-"], expression)

            class Walker(NativeTransformer):
                def visit_UnaryExpression(self, node):
                    return self.generic_visit(node)

            sys.setrecursionlimit(1000000)
            try:
                Walker().visit(expression)
            except RecursionError:
                print("RecursionError")
            """,
            "RecursionError",
        )
