"""Constant folding: expressions over literals become literals, with the host's arithmetic."""
import logging

import pytest
from openqasm3 import ast, dumps
from openqasm3.parser import parse

from orvane.configurations.runcharter import Runcharter
from orvane.passes.code_resolving import CodeResolvingPass
from orvane.passes.code_resolving.foldwork import (
    BinaryExpressionModifier,
    ConstantExpressionsTransformer,
    ExpressionModifier,
    Foldwork,
    FunctionCallModifier,
    IllegalMathExpression,
    NotAllLiteralsException,
    UnaryExpressionModifier,
    UnresolvableFunctionException,
    _div,
)
from orvane.passes.stagework import Optimization, Stagework
from orvane.programs import OpenQasmProgram, TextualProgram

LOGGER = "orvane.passes.code_resolving.foldwork"


@pytest.fixture
def records(caplog):
    caplog.set_level(logging.DEBUG)

    def collected(name=LOGGER):
        found = [r for r in caplog.records if r.name == name]
        assert not any(r.args for r in found)
        return [(r.levelno, r.getMessage()) for r in found]

    return collected


def fold(text):
    """Folds the expression `text` on the right of an assignment and gives the result node."""
    tree = parse(f"y = {text};")
    result = Foldwork()(OpenQasmProgram(tree))
    assert isinstance(result, OpenQasmProgram) and result.ast is tree
    return tree.statements[0].rvalue


def call(name, *arguments):
    return ast.FunctionCall(ast.Identifier(name), list(arguments))


def debug(*messages):
    return [(logging.DEBUG, m) for m in messages]


# --- Computation ---------------------------------------------------------------------------


@pytest.mark.parametrize(
    "text, literal, messages",
    [
        ("2 + 3 * 4", ast.IntegerLiteral(14), ["Replaced 3 * 4 by 12", "Replaced 2 + 12 by 14"]),
        ("7 / 2", ast.IntegerLiteral(3), ["Replaced 7 / 2 by 3"]),
        ("-7 / 2", ast.IntegerLiteral(-4), ["Replaced -(7) by -7", "Replaced -7 / 2 by -4"]),
        ("7.0 / 2", ast.FloatLiteral(3.5), ["Replaced 7.0 / 2 by 3.5"]),
        ("7 % -2", ast.IntegerLiteral(-1), ["Replaced -(2) by -2", "Replaced 7 % -2 by -1"]),
        ("2 ** -1", ast.FloatLiteral(0.5), ["Replaced -(1) by -1", "Replaced 2 ** -1 by 0.5"]),
        ("2 ** 8", ast.IntegerLiteral(256), ["Replaced 2 ** 8 by 256"]),
        ("true + true", ast.IntegerLiteral(2), ["Replaced True + True by 2"]),
        ("true & false", ast.BooleanLiteral(False), ["Replaced True & False by False"]),
        ("true | 1", ast.IntegerLiteral(1), ["Replaced True | 1 by 1"]),
        ("1 < 2.5", ast.BooleanLiteral(True), ["Replaced 1 < 2.5 by True"]),
        ("1 == 1.0", ast.BooleanLiteral(True), ["Replaced 1 == 1.0 by True"]),
        ("2 || 0", ast.BooleanLiteral(True), ["Replaced 2 || 0 by True"]),
        ("2 && 0.0", ast.BooleanLiteral(False), ["Replaced 2 && 0.0 by False"]),
        ("!5", ast.BooleanLiteral(False), ["Replaced !(5) by False"]),
        ("~5", ast.IntegerLiteral(-6), ["Replaced ~(5) by -6"]),
        ("-(-5)", ast.IntegerLiteral(5), ["Replaced -(5) by -5", "Replaced -(-5) by 5"]),
        ("1.0 / 100000", ast.FloatLiteral(1e-05), ["Replaced 1.0 / 100000 by 1e-05"]),
        ("1.0 * 10000000000000000", ast.FloatLiteral(1e16), ["Replaced 1.0 * 10000000000000000 by 1e+16"]),
        ("ceiling(2.5)", ast.IntegerLiteral(3), ["Replaced ceiling(2.5) by 3"]),
        ("floor(-2.5)", ast.IntegerLiteral(-3), ["Replaced -(2.5) by -2.5", "Replaced floor(-2.5) by -3"]),
        ("sqrt(4)", ast.FloatLiteral(2.0), ["Replaced sqrt(4) by 2.0"]),
        ("log(8, 2)", ast.FloatLiteral(3.0), ["Replaced log(8, 2) by 3.0"]),
        ("arccos(1)", ast.FloatLiteral(0.0), ["Replaced arccos(1) by 0.0"]),
        ("mod(7, 2)", ast.IntegerLiteral(1), ["Replaced mod(7, 2) by 1"]),
        # A cast of a literal folds into the literal of its type.
        ("int(2.7)", ast.IntegerLiteral(2), ["Replaced int(2.7) by 2"]),
        ("int(-2.7)", ast.IntegerLiteral(-2), ["Replaced -(2.7) by -2.7", "Replaced int(-2.7) by -2"]),
        ("uint(true)", ast.IntegerLiteral(1), ["Replaced uint(True) by 1"]),
        ("float(1 + 2)", ast.FloatLiteral(3.0), ["Replaced 1 + 2 by 3", "Replaced float(3) by 3.0"]),
        ("float[32](true)", ast.FloatLiteral(1.0), ["Replaced float(True) by 1.0"]),
        ("bool(2)", ast.BooleanLiteral(True), ["Replaced bool(2) by True"]),
        ("bool(0.0)", ast.BooleanLiteral(False), ["Replaced bool(0.0) by False"]),
    ],
)
def test_folds_with_host_arithmetic_and_records(records, text, literal, messages):
    result = fold(text)
    assert result == literal and type(result.value) is type(literal.value)
    assert records() == debug(*messages)


def test_pow_function_folds():
    # "pow" is a keyword of the parser, so the call is built by hand.
    assert ConstantExpressionsTransformer().visit(call("pow", ast.IntegerLiteral(2), ast.IntegerLiteral(3))) \
        == ast.IntegerLiteral(8)


def test_division_function():
    assert (_div(7, 2), _div(-7, 2), _div(True, 2), _div(1, 2.0)) == (3, -4, 0, 0.5)
    with pytest.raises(ZeroDivisionError):
        _div(1.0, 0)


# --- Simplification and what stays -------------------------------------------------------


@pytest.mark.parametrize(
    "text, expected",
    [
        ("sin(x)", "sin(x)"), ("sin(x + (1 + 1))", "sin(x + 2)"), ("Sin(0)", "Sin(0)"),
        ("f(1, 1 + 1)", "f(1, 2)"), ("x + 1", "x + 1"), ("!(!x)", "!(!x)"), ("~(~x)", "~(~x)"),
        ("-(~x)", "-(~x)"), ("-(-(-x))", "-x"), ("x & 1", "x & 1"), ("0 ** x", "0 ** x"),
        # Casts of other values, and to types without a literal, stay.
        ("float(x)", "float(x)"), ("int(x + (1 + 1))", "int(x + 2)"), ("bit(2)", "bit(2)"),
    ],
)
def test_what_stays_or_simplifies(text, expected):
    assert dumps(ast.ExpressionStatement(fold(text))).strip() == expected + ";"


@pytest.mark.parametrize("text", ["-(-x)", "x + 0", "x * 1"])
def test_simplification_logs_both_nodes(records, text):
    tree = parse(f"y = {text};")
    before = tree.statements[0].rvalue
    Foldwork()(OpenQasmProgram(tree))
    after = tree.statements[0].rvalue
    assert after == ast.Identifier("x")
    assert records() == debug(f"Replaced {before} by {after}.")


@pytest.mark.parametrize(
    "source, expected",
    [
        ("int w; y = w * 1.0;", "w * 1.0"),
        ("float f; y = f * 1.0;", "f"),
        ("input int n; y = n + 0.0;", "n + 0.0"),
        ("output float t; y = 0 * t;", "0.0"),
        ("bool b; y = b + 0;", "b + 0"),
        ("bool b; y = b & true;", "b"),
        ("bit[2] c; y = c[0] | true;", "true"),
        ("array[int, 2] a; y = a[1] & true;", "a[1] & true"),
        ("for int i in [0:1] { y = i / 1.0; }", "i / 1.0"),
        # A name whose declaration the walk has not met: the rule applies as the table gives it.
        ("y = w * 1.0;", "w"),
    ],
)
def test_simplification_judges_names_by_the_declarations_met(source, expected):
    tree = parse(source)
    Foldwork()(OpenQasmProgram(tree))
    assignment = tree.statements[-1]
    if isinstance(assignment, ast.ForInLoop):
        assignment = assignment.block[0]
    assert dumps(ast.ExpressionStatement(assignment.rvalue)).strip() == expected + ";"


def test_unchanged_program_logs_nothing(records):
    source = "int x; x = x + 1; qubit q; h q; y = sin(x) * x;"
    tree = parse(source)
    result = Foldwork()(OpenQasmProgram(tree))
    assert result.ast is tree and tree == parse(source)
    assert records() == []


def test_switch_target_labels_blocks_and_read_index_are_folded():
    tree = parse("""
        int i; array[int[8], 4] a;
        switch (1 + 1) { case 2 * 3 { i = a[1 + 2]; } default { i = 2 ** 2; } }
    """)
    Foldwork()(OpenQasmProgram(tree))
    assert [line.strip() for line in dumps(tree.statements[2]).splitlines()] == [
        "switch (2) {", "case 6 {", "i = a[3];", "}", "default {", "i = 4;", "}", "}"]


def test_index_lists_of_indexed_identifiers_are_folded_alike(records):
    tree = parse("qubit[4] q; array[int[8], 4] a; cz q[1 + 1], q[x + 1]; a[2 * 3] = 0;")
    Foldwork()(OpenQasmProgram(tree))
    assert [dumps(s).strip() for s in tree.statements[2:]] == ["cz q[2], q[x + 1];", "a[6] = 0;"]
    assert records() == debug("Replaced 1 + 1 by 2", "Replaced 2 * 3 by 6")
    with pytest.raises(IllegalMathExpression, match=r"^The operation 1 / 0 is illegal$"):
        Foldwork()(OpenQasmProgram(parse("qubit[2] q; x q[1 / 0];")))


# --- Failures ----------------------------------------------------------------------------


@pytest.mark.parametrize(
    "text, expression",
    [
        ("1 / 0", "1 / 0"), ("1.0 / 0", "1.0 / 0"), ("5 % 0", "5 % 0"), ("0 ** -1", "0 ** -1"),
        ("1 << -1", "1 << -1"), ("1.5 & 1", "1.5 & 1"), ("~1.5", "~(1.5)"),
        ("true << -1", "True << -1"), ("sqrt(-1)", "sqrt(-1)"), ("log(0)", "log(0)"),
        ("exp(800)", "exp(800)"), ("sin(1, 2)", "sin(1, 2)"), ("mod(7, 0)", "mod(7, 0)"),
        ("sin()", "sin()"), ("arccos(2)", "arccos(2)"), ("1.5 ** 10000", "1.5 ** 10000"),
        ("int(1e400)", "int(inf)"),
        # Only the base of a power is written in parentheses when negative.
        ("(-2.0) ** 5000", "(-2.0) ** 5000"), ("-1 / 0", "-1 / 0"), ("-1 % 0", "-1 % 0"),
        # An operand of more than a few hundred digits is written abbreviated.
        ("float(1 << 1100)", "float(0x10000000\u202600000000)"),
        ("-(1 << 1100) / 1.5", "-0x10000000\u202600000000 / 1.5"),
        ("1.5 + (1 << 1100)", "1.5 + 0x10000000\u202600000000"),
        ("mod(1 << 2000, 0)", "mod(0x10000000\u202600000000, 0)"),
    ],
)
def test_uncomputable_operation_is_illegal(text, expression):
    with pytest.raises(IllegalMathExpression) as info:
        fold(text)
    assert str(info.value) == f"The operation {expression} is illegal"
    assert info.value.args == (f"The operation {expression} is illegal",)
    assert isinstance(info.value.__context__, Exception)


@pytest.mark.parametrize(
    "node, expression",
    [
        ("2 ** (10 ** 9)", "2 ** 1000000000"),
        ("1 << 5000", "1 << 5000"),
        ("true << 100000000000000000000", "True << 100000000000000000000"),
        ("2 ** 4096", "2 ** 4096"),
        ("3 ** 2585", "3 ** 2585"),
        ("2 ** (1 << 2000)", "2 ** 0x10000000\u202600000000"),
        # A negative base is written in parentheses: -3 ** 100000 would read as -(3 ** 100000).
        ("(-3) ** 100000", "(-3) ** 100000"),
        ("(-2) ** 4096", "(-2) ** 4096"),
        # An operand of more than a few hundred digits is written abbreviated.
        ("(2 ** 3000) * (2 ** 3000)", "0x10000000\u202600000000 * 0x10000000\u202600000000"),
        ("(2 ** 1000) ** 5", f"{2 ** 1000} ** 5"),
        ("-(2 ** 4000) << 100", "-0x10000000\u202600000000 << 100"),
    ],
)
def test_integer_results_beyond_4096_bits_are_refused_at_once(node, expression):
    with pytest.raises(IllegalMathExpression) as info:
        fold(node)
    if expression:
        assert str(info.value) == f"The operation {expression} is illegal"
    assert repr(info.value.__context__) == "OverflowError('integer result larger than 4096 bits')"


def test_integer_results_up_to_4096_bits_fold():
    assert fold("2 ** 4095").value == 2 ** 4095
    assert fold("(-2) ** 4095").value == -(2 ** 4095)
    assert fold("3 ** 2584").value == 3 ** 2584
    assert fold("1 << 4095").value == 1 << 4095
    assert fold("(-1) ** 100000000000").value == 1
    transformer = ConstantExpressionsTransformer()
    huge = call("pow", ast.IntegerLiteral(2), ast.IntegerLiteral(10 ** 9))
    with pytest.raises(IllegalMathExpression, match=r"^The operation pow\(2, 1000000000\) is illegal$"):
        transformer.visit(huge)
    negative = call("pow", ast.IntegerLiteral(-2), ast.IntegerLiteral(4096))
    with pytest.raises(IllegalMathExpression, match=r"^The operation pow\(-2, 4096\) is illegal$"):
        transformer.visit(negative)


def test_expression_text_and_literal_errors_pass_unchanged():
    # An integer beyond the size limit, which the host could not even write as text, is left
    # unfolded for code generation to refuse.
    node = ast.BinaryExpression(ast.BinaryOperator["+"], ast.IntegerLiteral(10 ** 5000), ast.IntegerLiteral(1))
    assert ConstantExpressionsTransformer().visit(node) is node
    with pytest.raises(TypeError, match="complex"):
        fold("(-8) ** 0.5")


def test_failure_keeps_earlier_folds():
    tree = parse("int a = 1 + 1; int b = (2 * 3) + (1 / 0);")
    with pytest.raises(IllegalMathExpression):
        Foldwork()(OpenQasmProgram(tree))
    assert dumps(tree).strip().splitlines() == ["int a = 2;", "int b = 6 + 1 / 0;"]


@pytest.mark.parametrize(
    "runcharter, outcome",
    [(Runcharter(), "swallowed"), (Runcharter(optimizations_to_enforce="Foldwork"), "raised"),
     (Runcharter(optimizations_to_skip="Fold"), "skipped")],
)
def test_failing_fold_in_the_pass(records, runcharter, outcome):
    tree = parse("int a = 1 + 1; int b = 1 / 0;")
    program = OpenQasmProgram(tree)
    resolving = CodeResolvingPass(runcharter, set())
    assert type(resolving.steps[-1]) is Foldwork
    if outcome == "raised":
        with pytest.raises(IllegalMathExpression):
            resolving(program)
        return
    result = resolving(program)
    assert result.ast is tree
    passes = records("orvane.passes.stagework")
    if outcome == "swallowed":
        assert dumps(tree).strip().splitlines() == ["int a = 2;", "int b = 1 / 0;"]
        assert passes[-1] == (logging.WARNING, "Pass 'CodeResolvingPass': exception on optimization "
                                               "'Foldwork': The operation 1 / 0 is illegal")
    else:
        assert dumps(tree).strip().splitlines() == ["int a = 1 + 1;", "int b = 1 / 0;"]
        assert passes[-1] == (logging.DEBUG, "Pass 'CodeResolvingPass': skipping optimization step 'Foldwork'")


# --- Classes and direct calls --------------------------------------------------------------


def test_class_layout():
    assert issubclass(Foldwork, Optimization) and Foldwork().name == "Foldwork"
    assert ExpressionModifier.__abstractmethods__ == {
        "_get_literal_arguments", "_get_func_to_calculate", "_calculate_heuristics",
        "_create_expression_string"}
    class Partial(ExpressionModifier):
        @classmethod
        def _get_literal_arguments(cls, node):
            return []

    assert Partial.__abstractmethods__ == ExpressionModifier.__abstractmethods__ - {"_get_literal_arguments"}
    for modifier in (BinaryExpressionModifier, UnaryExpressionModifier, FunctionCallModifier):
        assert issubclass(modifier, ExpressionModifier) and not modifier.__abstractmethods__
    assert NotAllLiteralsException.__bases__ == UnresolvableFunctionException.__bases__ == (Exception,)
    assert len(BinaryExpressionModifier.BINARY_OPERATOR_TO_FUNCTION) == len(ast.BinaryOperator) == 19
    assert list(UnaryExpressionModifier.UNARY_OPERATOR_TO_FUNCTION) == [
        ast.UnaryOperator["!"], ast.UnaryOperator["-"], ast.UnaryOperator["~"]]
    assert list(FunctionCallModifier.NAME_TO_MATH_FUNCTION) == [
        "exp", "log", "mod", "pow", "cos", "sin", "tan", "arccos", "arcsin", "arctan", "ceiling",
        "floor", "sqrt"]
    with pytest.raises(AssertionError):
        Foldwork()(TextualProgram("1 + 1;"))


def test_illegal_math_expression_takes_exact_text():
    assert str(IllegalMathExpression(expression="1 / 0")) == "The operation 1 / 0 is illegal"
    assert vars(IllegalMathExpression("x")) == {}
    for bad in (1, type("Text", (str,), {})("1 / 0")):
        with pytest.raises(TypeError, match="Argument 'expression' has incorrect type"):
            IllegalMathExpression(bad)


def test_expression_text_takes_exactly_a_list():
    node = parse("y = 1 + 2;").statements[0].rvalue
    assert BinaryExpressionModifier._create_expression_string(node, [1, 2]) == "1 + 2"
    for bad in ((1, 2), type("Values", (list,), {})([1, 2])):
        with pytest.raises(TypeError, match="Argument 'arguments' has incorrect type"):
            BinaryExpressionModifier._create_expression_string(node, bad)


def test_generic_modify_node_guards_direct_calls():
    transformer = ConstantExpressionsTransformer()
    with pytest.raises(NotImplementedError, match=r"^Unsupported visit node: <class 'openqasm3.ast.Identifier'>$"):
        transformer.generic_modify_node(ast.Identifier("x"))

    class Replacing(ConstantExpressionsTransformer):
        def generic_visit(self, node, context=None):
            return ast.Identifier("other")

    with pytest.raises(AssertionError, match="^Node was modified during the generic visit, aborting.$"):
        Replacing().generic_modify_node(parse("y = 1 + 1;").statements[0].rvalue)


def test_modifiers_are_looked_up_on_the_class():
    class Doubling(BinaryExpressionModifier):
        BINARY_OPERATOR_TO_FUNCTION = {op: (lambda a, b: 2 * (a + b)) for op in ast.BinaryOperator}

    assert Doubling.run(parse("y = 1 * 2;").statements[0].rvalue) == ast.IntegerLiteral(6)


def test_overridden_literal_test_and_simplification_are_used():
    class NamesAreZero(BinaryExpressionModifier):
        @classmethod
        def _get_literal_arguments(cls, node):
            return [getattr(side, "value", 0) for side in (node.lhs, node.rhs)]

    assert NamesAreZero.run(parse("y = x + 2;").statements[0].rvalue) == ast.IntegerLiteral(2)

    class Refusing(BinaryExpressionModifier):
        @classmethod
        def _calculate_heuristics(cls, node):
            raise ValueError("no rule")

    with pytest.raises(ValueError) as info:
        Refusing.run(parse("y = x + 2;").statements[0].rvalue)
    assert isinstance(info.value.__context__, NotAllLiteralsException)


def test_deep_expression_fails_cleanly(run_isolated):
    run_isolated("""
        import sys
        from openqasm3 import ast
        from openqasm3.parser import parse
        from orvane.passes.code_resolving.foldwork import Foldwork
        from orvane.programs import OpenQasmProgram
        def nested_sum(expression):
            return ast.BinaryExpression(ast.BinaryOperator["+"], expression, ast.IntegerLiteral(1))

        def nested_ratio(expression):  # (expression * 1ns) / 1ns, a ratio of two durations
            one = ast.DurationLiteral(1.0, ast.TimeUnit.ns)
            return ast.BinaryExpression(ast.BinaryOperator["/"],
                                        ast.BinaryExpression(ast.BinaryOperator["*"], expression, one), one)

        outcomes = []
        for nest in (nested_sum, nested_ratio):
            for limit in (1000, 10**6):
                sys.setrecursionlimit(limit)
                tree = parse("int x = 0;")
                expression = ast.Identifier("x")
                for _ in range(200000):
                    expression = nest(expression)
                tree.statements[0].init_expression = expression
                try:
                    Foldwork()(OpenQasmProgram(tree))
                except RecursionError:
                    outcomes.append("RecursionError")
        print(outcomes)
    """, expect="['RecursionError', 'RecursionError', 'RecursionError', 'RecursionError']")
