"""A value takes the type of what it is stored in (a constant its declared type, a gate parameter
a float), and a simplification keeps the type of the expression it replaces. Judged by running the
compiled programs, with constant folding and without it: folding is an optimization that the
configuration may skip, so a program must mean the same either way."""
import pytest

from orvane.compiler import CompilationException, Compiler
from orvane.configurations.runcharter import Runcharter
from vexa_runner import RunningRig, operations, run

GATE = "qubit q;\ngate g(t) a { rx(t / 2) a; }\n"


@pytest.fixture(params=["folded", "not-folded"])
def runcharter(request):
    return None if request.param == "folded" else Runcharter(optimizations_to_skip="Foldwork")


@pytest.mark.parametrize(
    "source, angle",
    [
        ("const float k = 2 + 2; rx(k / 8) q;", 0.5),
        ("const float[64] k = 7 - 4; rx(k / 2) q;", 1.5),
        ("const float k = 2 * 2; const float j = k / 8; rx(j) q;", 0.5),
        ("const float k = 3; rx(k / 2) q;", 1.5),
        ("const float k = -3; rx(k / 2) q;", -1.5),
        ("const float k = true; rx(k / 2) q;", 0.5),
        # A value already of the declared type is stored as written: integers divide as integers.
        ("const int m = 4; rx(m / 8) q;", 0),
        ("const int m = 4; const float k = m; rx(k / 8) q;", 0.5),
        # A constant in a gate body, from a parameter given a value known when compiling.
        ("gate g(t) a { const float c = t; rx(c / 2) a; } g(1) q;", 0.5),
    ],
)
def test_float_constant_divides_as_a_float(runcharter, source, angle):
    assert operations("qubit q;\n" + source, runcharter=runcharter) == [("rx", angle, 0)]


@pytest.mark.parametrize(
    "source, value",
    [
        ("const int K = 2.7; int r = K * 2;", 4),
        ("const int K = -1.7; int r = K * 2;", -2),
        ("const int K = 1.5 + 1; int r = K * 2;", 4),
        ("const uint U = 7.9; int r = U;", 7),
        ("const int K = true; int r = K + K;", 2),
        ("const bool B = 2; int r = B + B;", 2),
        ("const bool B = 0.5 - 0.5; int r = B + 1;", 1),
        ("const bit b = 3; int r = b + b;", 2),
        # Computed when the constant is resolved, whether folding runs or not.
        ("const int a = 3; const int b = a * a + 1; int r = b;", 10),
        ("const int K = 2 ** 3; int r = K;", 8),
        ("const int K = 7 % 3 + (1 && 0); int r = K;", 1),
    ],
)
def test_constant_takes_its_declared_type(runcharter, source, value):
    assert run(source, runcharter=runcharter).value("r") == value


@pytest.mark.parametrize(
    "source, error, text",
    [
        # Read at each use, such a constant would follow the program's later assignments (r = 11).
        ("int n = 3; const int c = n + 1; n = 10; int r = c;", ValueError,
         "The constant 'c' must be known when compiling, but its value reads 'n'"),
        ("float f = 2.7; const int K = f; int r = K * 2;", ValueError,
         "The constant 'K' must be known when compiling, but its value reads 'f'"),
        ("int w = 5; const bool B = w; int r = B + B;", ValueError,
         "The constant 'B' must be known when compiling, but its value reads 'w'"),
        (GATE.replace("rx(t / 2) a;", "const float c = t / 2; rx(c) a;") + "int m = 1; g(m) q;", ValueError,
         "The constant 'c' must be known when compiling, but its value reads 'm'"),
        ("const int c = 1 / 0; int r = c;", ZeroDivisionError,
         "The constant 'c' cannot be computed: The operation 1 / 0 is illegal (integer division or modulo by zero)"),
        ("const int K = 1e400; int r = K;", OverflowError,
         "The constant 'K' has no value of its type int: cannot convert float infinity to integer"),
    ],
)
def test_constant_that_cannot_be_computed_is_refused(runcharter, source, error, text):
    with pytest.raises(CompilationException) as info:
        run(source, runcharter=runcharter)
    assert type(info.value.__cause__) is error and str(info.value.__cause__) == text


@pytest.mark.parametrize(
    "call, angle",
    [
        ("g(1) q;", 0.5),
        ("g(true) q;", 0.5),
        ("g(2 - 1) q;", 0.5),
        ("g(-(2 - 3)) q;", 0.5),
        ("const int n = 1; g(n) q;", 0.5),
        ("const bool b = true; g(b) q;", 0.5),
        ("int m = 1; g(m) q;", 0.5),
        ("int m = 3; g(m / 2) q;", 0.5),
        ("bool b = true; g(b) q;", 0.5),
        ("float f = 1.0; g(f) q;", 0.5),
        ("gate outer(s) a { g(s + 1) a; } outer(1) q;", 1.0),
        ("int m = 1; gate outer(s) a { g(s * 2) a; } outer(m) q;", 1.0),
    ],
)
def test_gate_argument_is_a_float_inside_the_body(runcharter, call, angle):
    assert operations(GATE + call, runcharter=runcharter) == [("rx", angle, 0)]


def test_float_variable_given_to_a_gate_is_used_as_it_is():
    # A cast of an SDK fixed-point value is the value itself: no conversion is generated.
    rig = RunningRig()
    program = Compiler(rig.rigsheet()).compile(GATE + "float f = 1.0; g(f) q;").result_program
    assert "Cast." not in str(program.dsl_program)


@pytest.mark.parametrize(
    "source, value",
    [
        ("int w = 3; float r = (w * 1.0) / 2;", 1.5),
        ("int w = 3; float r = (1.0 * w) / 2;", 1.5),
        ("int w = 3; float r = (w + 0.0) / 2;", 1.5),
        ("int w = 3; float r = (0.0 + w) / 2;", 1.5),
        ("int w = 3; float r = (w - 0.0) / 2;", 1.5),
        ("int w = 3; float r = (w / 1.0) / 2;", 1.5),
        ("float f = 1.5; float r = (f * 0 + 3) / 2;", 1.5),
        ("float f = 1.5; float r = (0 * f + 3) / 2;", 1.5),
        ("int w = 2; int r = w & true;", 0),
        ("int w = 2; int r = true & w;", 0),
        ("int w = 2; int r = w | (1 < 2);", 3),
        ("int w = 2; int r = w & false;", 0),
        ("int w = 2; int r = w | false;", 2),
        ("bool b = true; int r = b + 0;", 1),
        ("bool b = true; int r = b * 1;", 1),
        ("bool b = true; bool r = b & true;", True),
        ("bool b = false; bool r = b | true;", True),
        ("input float t; float r = (t * 0 + 3) / 2;", 1.5),
        ("float r = 0.0; for int i in [1:1] { r = (i * 1.0) / 2; }", 0.5),
        # Types that agree: the rule applies as it always did.
        ("int w = 3; int r = (w * 1) / 2;", 1),
        ("float f = 3.0; float r = (f * 1.0) / 2;", 1.5),
    ],
)
def test_simplification_keeps_the_type_of_the_expression(runcharter, source, value):
    result = run(source, inputs={"t": 1.5}, runcharter=runcharter).value("r")
    assert result == value and type(result) is type(value)


def test_power_of_zero_is_one_of_the_expression_type():
    # Only folding computes "**": f ** 0 is 1.0 for a float f, so that the sum divides as a float.
    assert run("float f = 1.5; float r = (f ** 0 + 2) / 4;").value("r") == 0.75


def test_judging_deep_expressions_fails_cleanly(run_isolated):
    # A constant's value, a gate argument and an operand of a pair rule nested far deeper than
    # the recursion limit: RecursionError at the default and at a raised limit, never a crash.
    run_isolated("""
        import sys
        from openqasm3 import ast
        from openqasm3.parser import parse
        from orvane.passes.code_resolving.foldwork import Foldwork
        from orvane.passes.code_resolving.pairrules import calculate_pairrules
        from orvane.passes.code_resolving.solidifier import Solidifier
        from orvane.passes.code_resolving.unfurler import GateSignature, Unfurler
        from orvane.programs import OpenQasmProgram

        def deep(leaf):
            for _ in range(200000):
                leaf = ast.BinaryExpression(ast.BinaryOperator["+"], leaf, ast.Identifier("y"))
            return leaf

        def constant():
            tree = parse("const float c = 1;")
            tree.statements[0].init_expression = deep(ast.IntegerLiteral(1))
            Solidifier()(OpenQasmProgram(tree))

        def gate_argument():
            tree = parse("qubit q; gate g(t) a { rx(t) a; } g(1) q;")
            tree.statements[2].arguments[0] = deep(ast.IntegerLiteral(1))
            Unfurler({GateSignature("rx")})(OpenQasmProgram(tree))

        def pair_rule():
            calculate_pairrules(ast.BinaryExpression(ast.BinaryOperator["*"], deep(ast.Identifier("y")),
                                                     ast.FloatLiteral(1.0)))

        outcomes = []
        for limit in (1000, 10**6):
            sys.setrecursionlimit(limit)
            for case in (constant, gate_argument, pair_rule):
                try:
                    case()
                except RecursionError:
                    outcomes.append(case.__name__)
        print(" ".join(outcomes))
    """, expect="constant gate_argument pair_rule constant gate_argument pair_rule")
