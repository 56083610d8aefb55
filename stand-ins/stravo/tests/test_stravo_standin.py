"""Tests of the recording stand-in of the pulse SDK."""

from textwrap import dedent
from typing import TypeVar

import pytest

from stravo import program as nodes
from stravo import vexa
from stravo.program import Program
from stravo.vexa import ScopeError, fixed
from stravo.vexa._expressions import VexaArrayCell as CellFromExpressions
from stravo.vexa._scope_management.scopes_manager import is_inside_scope, scopes_manager
from stravo.vexa.type_hints import (
    ResultStreamSource,
    Scalar,
    VexaArrayCell,
    VexaArrayVariable,
    VexaScalarExpression,
    VexaVariable,
)


@pytest.fixture(autouse=True)
def no_scope_left_open():
    assert not is_inside_scope()
    yield
    assert not is_inside_scope(), "a test left a program scope open"


@pytest.fixture
def scope():
    return vexa.program()


@pytest.fixture
def closed():
    """Variables and a stream of a program whose scope has been left."""
    with vexa.program():
        values = {
            "x": vexa.declare(int, value=0),
            "b": vexa.declare(bool, value=False),
            "arr": vexa.declare(int, value=[0, 0]),
            "inp": vexa.declare_input_stream(int, name="inp", value=0),
            "stream": vexa.declare_stream(),
        }
    return values


# --- recording and the canonical text -------------------------------------------------


def test_sample_program_with_every_statement_kind(scope):
    with scope as prog:
        stream = vexa.declare_stream()
        n = vexa.declare(int, value=0)
        flags = vexa.declare(bool, value=[False, False, False])
        amp = vexa.declare_input_stream(fixed, name="amp", value=fixed(0))
        vexa.advance_input_stream(amp)
        i = vexa.declare(int)
        vexa.align("q0.xy", "q0.z")
        with vexa.if_(flags[0]):
            vexa.assign(n, n + 1)
        with vexa.else_():
            vexa.assign(flags[n], ~(n == 2))
        with vexa.while_(n < 10):
            vexa.assign(amp, vexa.Math.sqrt(amp) * 0.5)
        with vexa.for_(i, 0, i <= 2, i + 1):
            vexa.assign(flags[i], True)
        with vexa.for_each_(i, [1, 2]):
            pass
        with vexa.for_each_(i, flags):
            vexa.assign(n, vexa.Cast.to_int(amp) - i)
        with vexa.switch_(n, False):
            with vexa.case_(1):
                vexa.align("q0.xy", "q1.xy")
            with vexa.case_(2):
                pass
            with vexa.default_():
                vexa.assign(amp, vexa.Cast.to_fixed(-n))
        vexa.save(n, stream)
        with vexa.stream_processing():
            stream.save_all("n")

    assert str(prog) == dedent(
        """\
        s1 = declare_stream()
        v1 = declare(int, 0)
        v2 = declare(bool, [False, False, False])
        v3 = declare_input_stream(fixed, 'amp', 0.0)
        advance_input_stream(v3)
        v4 = declare(int)
        align('q0.xy', 'q0.z')
        if v2[0]:
            assign(v1, (v1 + 1))
        else:
            assign(v2[v1], (~(v1 == 2)))
        while (v1 < 10):
            assign(v3, (Math.sqrt(v3) * 0.5))
        for v4 = 0; (v4 <= 2); v4 = (v4 + 1):
            assign(v2[v4], True)
        for_each v4 in [1, 2]:
            pass
        for_each v4 in v2:
            assign(v1, (Cast.to_int(v3) - v4))
        switch v1 unsafe=False:
            case 1:
                align('q0.xy', 'q1.xy')
            case 2:
                pass
            default:
                assign(v3, Cast.to_fixed((-v1)))
        save(v1, s1)
        stream_processing:
            s1.save_all('n')
        """
    )


def test_recorded_program_is_a_tree_of_statement_nodes(scope):
    with scope as prog:
        x = vexa.declare(int, value=0)
        with vexa.while_(x < 3):
            with vexa.if_(x == 1):
                vexa.assign(x, 2)
            with vexa.else_():
                pass
            vexa.align("a", "b")
        vexa.assign(x, 0)

    declare, loop, last = prog.body
    assert isinstance(declare, nodes.Declare) and declare.variable is x
    assert isinstance(loop, nodes.While) and isinstance(last, nodes.Assign)
    branch, align = loop.body
    assert isinstance(branch, nodes.If) and isinstance(align, nodes.Align)
    assert [type(s) for s in branch.body] == [nodes.Assign]
    assert branch.else_body == []
    assert last.target is x and last.value == 0


def test_blocks_nest_and_statements_return_to_the_outer_level(scope):
    with scope as prog:
        x = vexa.declare(int, value=0)
        with vexa.for_(x, 0, x < 4, x + 1):
            with vexa.while_(x > 1):
                with vexa.if_(x == 2):
                    vexa.align("a", "b")
                vexa.align("c", "d")
            vexa.align("e", "f")
        vexa.align("g", "h")

    assert str(prog) == dedent(
        """\
        v1 = declare(int, 0)
        for v1 = 0; (v1 < 4); v1 = (v1 + 1):
            while (v1 > 1):
                if (v1 == 2):
                    align('a', 'b')
                align('c', 'd')
            align('e', 'f')
        align('g', 'h')
        """
    )


def test_names_follow_declaration_order_per_program():
    with vexa.program() as first:
        vexa.declare(int, value=0)
        vexa.declare_stream()
        vexa.declare(bool, value=True)
    with vexa.program() as second:
        vexa.declare_stream()
        vexa.declare(fixed, value=fixed(1.5))

    assert str(first) == "v1 = declare(int, 0)\ns1 = declare_stream()\nv2 = declare(bool, True)\n"
    assert str(second) == "s1 = declare_stream()\nv1 = declare(fixed, 1.5)\n"


def test_empty_program_text_is_empty(scope):
    with scope as prog:
        pass
    assert str(prog) == ""
    assert prog.body == () and prog.stream_processing == ()


# --- the program scope ---------------------------------------------------------------


def test_scope_records_only_while_entered_and_reports_it_open(scope):
    assert not is_inside_scope()
    assert not scopes_manager.is_inside_scope()
    with scope as prog:
        assert is_inside_scope() and scopes_manager.is_inside_scope()
        assert scopes_manager.program_scope is scope
        vexa.declare(int, value=0)
    assert not is_inside_scope()
    with pytest.raises(ScopeError):
        vexa.declare(int, value=1)
    assert prog is scope._program
    assert str(prog) == "v1 = declare(int, 0)\n"


def test_reentry_appends_to_the_same_program(scope):
    with scope as first:
        x = vexa.declare(int, value=0)
    with scope as second:
        vexa.assign(x, 1)
        vexa.declare(bool, value=False)

    assert first is second is scope._program
    assert isinstance(scope._program, Program)
    assert str(scope._program) == dedent(
        """\
        v1 = declare(int, 0)
        assign(v1, 1)
        v2 = declare(bool, False)
        """
    )


def test_else_may_follow_an_if_across_reentry(scope):
    with scope:
        x = vexa.declare(int, value=0)
        with vexa.if_(x == 0):
            vexa.assign(x, 1)
    with scope:
        with vexa.else_():
            vexa.assign(x, 2)
    assert str(scope._program).endswith("else:\n    assign(v1, 2)\n")


class Boom(Exception):
    pass


def test_scope_never_swallows_an_error_and_can_be_reentered(scope):
    with pytest.raises(Boom):
        with scope:
            x = vexa.declare(int, value=0)
            with vexa.while_(x < 1):
                with vexa.if_(x == 0):
                    raise Boom()
    assert not is_inside_scope()
    with scope:
        vexa.assign(x, 5)
    assert str(scope._program) == dedent(
        """\
        v1 = declare(int, 0)
        while (v1 < 1):
            if (v1 == 0):
                pass
        assign(v1, 5)
        """
    )


def test_scope_exit_reports_the_error_as_not_handled(scope):
    scope.__enter__()
    assert scope.__exit__(Boom, Boom(), None) is False
    assert not is_inside_scope()


def test_creating_a_scope_does_not_open_it():
    vexa.program()
    assert not is_inside_scope()


@pytest.mark.parametrize("inner", ["same", "other"])
def test_program_scopes_do_not_nest(scope, inner):
    with scope:
        with pytest.raises(ScopeError):
            with scope if inner == "same" else vexa.program():
                pass
        assert scopes_manager.program_scope is scope


def test_leaving_the_scope_with_a_block_still_open_raises(scope):
    block = vexa.while_(True)
    with pytest.raises(ScopeError, match="still open"):
        with scope:
            block.__enter__()
    assert not is_inside_scope()


def test_leaving_an_outer_block_before_the_inner_one_raises(scope):
    with scope:
        outer, inner = vexa.while_(True), vexa.if_(True)
        outer.__enter__()
        inner.__enter__()
        with pytest.raises(ScopeError, match="still open"):
            outer.__exit__(None, None, None)
        inner.__exit__(None, None, None)
        outer.__exit__(None, None, None)


def test_a_block_cannot_be_entered_twice(scope):
    with scope:
        block = vexa.while_(True)
        with block:
            pass
        with pytest.raises(ScopeError):
            block.__enter__()


# --- expressions ---------------------------------------------------------------------


@pytest.fixture
def declared():
    with vexa.program():
        values = {
            "x": vexa.declare(int, value=0),
            "b": vexa.declare(bool, value=False),
            "f": vexa.declare(fixed, value=fixed(0)),
            "arr": vexa.declare(int, value=[0, 0, 0]),
        }
    return values


@pytest.mark.parametrize(
    "build, text, dtype",
    [
        (lambda x, b, f, arr: x + 1, "(v1 + 1)", int),
        (lambda x, b, f, arr: 1 + x, "(1 + v1)", int),
        (lambda x, b, f, arr: x - f, "(v1 - v3)", fixed),
        (lambda x, b, f, arr: x * 0.5, "(v1 * 0.5)", fixed),
        (lambda x, b, f, arr: 2 / x, "(2 / v1)", int),
        (lambda x, b, f, arr: x << 2, "(v1 << 2)", int),
        (lambda x, b, f, arr: 8 >> x, "(8 >> v1)", int),
        (lambda x, b, f, arr: x & 3, "(v1 & 3)", int),
        (lambda x, b, f, arr: b | True, "(v2 | True)", bool),
        (lambda x, b, f, arr: b ^ b, "(v2 ^ v2)", bool),
        (lambda x, b, f, arr: x < 1, "(v1 < 1)", bool),
        (lambda x, b, f, arr: x <= f, "(v1 <= v3)", bool),
        (lambda x, b, f, arr: 1 < x, "(v1 > 1)", bool),
        (lambda x, b, f, arr: x >= 1, "(v1 >= 1)", bool),
        (lambda x, b, f, arr: x == 1, "(v1 == 1)", bool),
        (lambda x, b, f, arr: 1 == x, "(v1 == 1)", bool),
        (lambda x, b, f, arr: x != x, "(v1 != v1)", bool),
        (lambda x, b, f, arr: -x, "(-v1)", int),
        (lambda x, b, f, arr: -b, "(-v2)", int),
        (lambda x, b, f, arr: ~b, "(~v2)", bool),
        (lambda x, b, f, arr: ~x, "(~v1)", int),
        (lambda x, b, f, arr: ~(x == 1), "(~(v1 == 1))", bool),
        (lambda x, b, f, arr: arr[2], "v4[2]", int),
        (lambda x, b, f, arr: arr[x + 1] * 2, "(v4[(v1 + 1)] * 2)", int),
        (lambda x, b, f, arr: vexa.Math.sqrt(x), "Math.sqrt(v1)", fixed),
        (lambda x, b, f, arr: vexa.Math.exp(2), "Math.exp(2)", fixed),
        (lambda x, b, f, arr: vexa.Math.ln(f), "Math.ln(v3)", fixed),
        (lambda x, b, f, arr: vexa.Math.sin(f), "Math.sin(v3)", fixed),
        (lambda x, b, f, arr: vexa.Math.cos(f), "Math.cos(v3)", fixed),
        (lambda x, b, f, arr: vexa.Math.atan(x / f), "Math.atan((v1 / v3))", fixed),
        (lambda x, b, f, arr: vexa.Cast.to_int(f), "Cast.to_int(v3)", int),
        (lambda x, b, f, arr: vexa.Cast.to_fixed(x), "Cast.to_fixed(v1)", fixed),
        (lambda x, b, f, arr: vexa.Cast.to_bool(x + 1), "Cast.to_bool((v1 + 1))", bool),
    ],
)
def test_operators_and_functions_build_expressions(declared, build, text, dtype):
    expression = build(**declared)
    assert isinstance(expression, VexaScalarExpression)
    assert str(expression) == repr(expression) == text
    assert expression.dtype is dtype
    assert expression.is_fixed() is (dtype is fixed)


def test_variables_report_their_element_type(declared):
    assert [declared[k].dtype for k in ("x", "b", "f", "arr")] == [int, bool, fixed, int]
    assert declared["f"].is_fixed() and not declared["x"].is_fixed()
    assert declared["arr"].size == 3


@pytest.mark.parametrize(
    "name, value",
    [
        ("x", lambda d: d["x"]),
        ("comparison", lambda d: d["x"] == 1),
        ("cell", lambda d: d["arr"][0]),
        ("array", lambda d: d["arr"]),
        ("function", lambda d: vexa.Math.sqrt(2)),
    ],
)
def test_an_expression_has_no_python_truth_value(declared, name, value):
    with pytest.raises(TypeError):
        bool(value(declared))


def test_expressions_hash_by_identity(declared):
    x = declared["x"]
    first, second = x + 1, x + 1
    table = {x: "x", first: "first", second: "second"}
    assert table[x] == "x" and table[first] == "first" and table[second] == "second"
    assert len({x, first, second, declared["arr"][0], declared["arr"][0]}) == 5


def test_classes_usable_in_instance_tests(declared):
    x, arr = declared["x"], declared["arr"]
    assert isinstance(x, VexaVariable) and isinstance(x, VexaScalarExpression)
    assert isinstance(arr[0], VexaArrayCell) and not isinstance(arr[0], VexaVariable)
    assert not isinstance(x + 1, VexaVariable)
    assert isinstance(arr, VexaArrayVariable) and not isinstance(arr, VexaScalarExpression)
    assert VexaArrayCell is CellFromExpressions
    assert vexa.VexaVariable is VexaVariable


def test_type_hints_can_be_subscripted():
    number = TypeVar("number", bool, int, float)
    for hint in (VexaVariable, VexaArrayVariable, VexaArrayCell, VexaScalarExpression, Scalar):
        for argument in (bool, int, float, number):
            hint[argument]
    assert ResultStreamSource is vexa.ResultStreamSource


def test_fixed_is_the_fixed_point_element_type():
    zero = vexa.fixed(0)
    assert isinstance(zero, fixed) and zero == 0.0


@pytest.mark.parametrize(
    "build, error",
    [
        (lambda x, b, f, arr: x + "1", TypeError),
        (lambda x, b, f, arr: x + None, TypeError),
        (lambda x, b, f, arr: [1] * x, TypeError),
        (lambda x, b, f, arr: x + arr, TypeError),
        (lambda x, b, f, arr: x == "a", TypeError),
        (lambda x, b, f, arr: x != None, TypeError),  # noqa: E711
        (lambda x, b, f, arr: x < None, TypeError),
        (lambda x, b, f, arr: x % 2, TypeError),
        (lambda x, b, f, arr: x ** 2, TypeError),
        (lambda x, b, f, arr: int(x), TypeError),
        (lambda x, b, f, arr: ~f, TypeError),
        (lambda x, b, f, arr: f << 1, TypeError),
        (lambda x, b, f, arr: x & f, TypeError),
        (lambda x, b, f, arr: vexa.Math.sqrt("2"), TypeError),
        (lambda x, b, f, arr: vexa.Math.sqrt(x, x), TypeError),
        (lambda x, b, f, arr: vexa.Cast.to_int(arr), TypeError),
        (lambda x, b, f, arr: arr[3], IndexError),
        (lambda x, b, f, arr: arr[-1], IndexError),
        (lambda x, b, f, arr: arr[True], TypeError),
        (lambda x, b, f, arr: arr[1.0], TypeError),
        (lambda x, b, f, arr: arr[f], TypeError),
        (lambda x, b, f, arr: arr[x == 1], TypeError),
        (lambda x, b, f, arr: list(arr), TypeError),
        (lambda x, b, f, arr: x[0], TypeError),
    ],
)
def test_operations_the_sdk_cannot_take_raise(declared, build, error):
    with pytest.raises(error):
        build(**declared)


def test_variables_of_two_programs_do_not_mix(declared):
    with vexa.program():
        other = vexa.declare(int, value=0)
    with pytest.raises(ScopeError):
        declared["x"] + other
    with pytest.raises(ScopeError):
        declared["arr"][other]


# --- strictness of statements ----------------------------------------------------------


@pytest.mark.parametrize(
    "statement",
    [
        lambda c: vexa.declare(int, value=0),
        lambda c: vexa.declare_input_stream(int, name="a", value=0),
        lambda c: vexa.advance_input_stream(c["inp"]),
        lambda c: vexa.declare_stream(),
        lambda c: vexa.assign(c["x"], 1),
        lambda c: vexa.save(c["x"], c["stream"]),
        lambda c: vexa.align("a", "b"),
        lambda c: vexa.if_(c["b"]).__enter__(),
        lambda c: vexa.else_().__enter__(),
        lambda c: vexa.while_(c["b"]).__enter__(),
        lambda c: vexa.for_(c["x"], 0, c["x"] < 2, c["x"] + 1).__enter__(),
        lambda c: vexa.for_each_(c["x"], [1]).__enter__(),
        lambda c: vexa.switch_(c["x"], False).__enter__(),
        lambda c: vexa.case_(1).__enter__(),
        lambda c: vexa.default_().__enter__(),
        lambda c: vexa.stream_processing().__enter__(),
        lambda c: c["stream"].save_all("x"),
    ],
)
def test_every_statement_needs_an_open_scope(closed, statement):
    with pytest.raises(ScopeError, match="open program scope"):
        statement(closed)


@pytest.mark.parametrize(
    "before",
    [
        "nothing",
        "a statement",
        "if with else",
        "statement after if",
        "inside the if",
        "while",
    ],
)
def test_else_only_directly_after_an_if_block(scope, before):
    with scope as prog:
        x = vexa.declare(int, value=0)
        if before == "a statement":
            vexa.align("a", "b")
        elif before == "if with else":
            with vexa.if_(x == 0):
                pass
            with vexa.else_():
                pass
        elif before == "statement after if":
            with vexa.if_(x == 0):
                pass
            vexa.assign(x, 1)
        elif before == "while":
            with vexa.while_(x == 0):
                pass
        text = str(prog)
        if before == "inside the if":
            with vexa.if_(x == 0):
                with pytest.raises(ScopeError, match="else_"):
                    vexa.else_().__enter__()
        else:
            with pytest.raises(ScopeError, match="else_"):
                vexa.else_().__enter__()
            assert str(prog) == text


@pytest.mark.parametrize(
    "arm",
    [lambda: vexa.case_(1), lambda: vexa.default_()],
    ids=["case_", "default_"],
)
@pytest.mark.parametrize("place", ["top level", "inside if_", "inside a case_"])
def test_case_and_default_only_directly_inside_switch(scope, arm, place):
    with scope:
        x = vexa.declare(int, value=0)
        if place == "top level":
            with pytest.raises(ScopeError, match="switch_"):
                arm().__enter__()
        elif place == "inside if_":
            with vexa.if_(x == 1):
                with pytest.raises(ScopeError, match="switch_"):
                    arm().__enter__()
        else:
            with vexa.switch_(x, False):
                with vexa.case_(0):
                    with pytest.raises(ScopeError, match="switch_"):
                        arm().__enter__()


@pytest.mark.parametrize("after_default", [lambda: vexa.case_(1), lambda: vexa.default_()])
def test_default_is_the_last_arm_of_a_switch(scope, after_default):
    with scope:
        x = vexa.declare(int, value=0)
        with vexa.switch_(x, False):
            with vexa.default_():
                pass
            with pytest.raises(ScopeError, match="default_"):
                after_default().__enter__()


@pytest.mark.parametrize(
    "statement",
    [
        lambda x, arr, s: vexa.assign(x, 1),
        lambda x, arr, s: vexa.declare(int, value=0),
        lambda x, arr, s: vexa.align("a", "b"),
        lambda x, arr, s: vexa.save(x, s),
        lambda x, arr, s: vexa.if_(True).__enter__(),
        lambda x, arr, s: vexa.for_each_(x, arr).__enter__(),
    ],
)
def test_only_arms_stand_directly_in_a_switch(scope, statement):
    with scope as prog:
        x = vexa.declare(int, value=0)
        arr = vexa.declare(int, value=[0])
        s = vexa.declare_stream()
        with vexa.switch_(x, True):
            with pytest.raises(ScopeError, match="switch_"):
                statement(x, arr, s)
    assert prog.body[-1].body == []


@pytest.mark.parametrize(
    "target, value",
    [
        (lambda v: v["x"], lambda v: [1, 2]),
        (lambda v: v["x"], lambda v: "1"),
        (lambda v: v["x"], lambda v: None),
        (lambda v: v["x"], lambda v: {"a": 1}),
        (lambda v: v["x"], lambda v: v["arr"]),
        (lambda v: v["x"], lambda v: v["stream"]),
        (lambda v: v["arr"], lambda v: 1),
        (lambda v: v["x"] + 1, lambda v: 1),
        (lambda v: 3, lambda v: 1),
        (lambda v: v["stream"], lambda v: 1),
    ],
    ids=["list", "text", "None", "dict", "array value", "stream value",
         "array target", "expression target", "plain target", "stream target"],
)
def test_assignment_of_what_the_sdk_cannot_take_raises(scope, target, value):
    with scope as prog:
        values = {
            "x": vexa.declare(int, value=0),
            "arr": vexa.declare(int, value=[0, 0]),
            "stream": vexa.declare_stream(),
        }
        text = str(prog)
        with pytest.raises(TypeError):
            vexa.assign(target(values), value(values))
        assert str(prog) == text


@pytest.mark.parametrize(
    "dtype, value",
    [
        (float, 0.0),
        (str, "a"),
        (int, 0.5),
        (int, True),
        (bool, 0),
        (fixed, True),
        (int, "0"),
        (int, [0, "0"]),
        (int, (0, 0)),
    ],
)
def test_declaration_of_what_the_sdk_cannot_take_raises(scope, dtype, value):
    with scope as prog:
        with pytest.raises(TypeError):
            vexa.declare(dtype, value=value)
        with pytest.raises(TypeError):
            vexa.declare_input_stream(dtype, name="a", value=value)
    assert str(prog) == ""


def test_expression_as_initial_value_raises(scope):
    with scope as prog:
        x = vexa.declare(int, value=0)
        with pytest.raises(TypeError):
            vexa.declare(int, value=x + 1)
    assert str(prog) == "v1 = declare(int, 0)\n"


@pytest.mark.parametrize(
    "statement, error",
    [
        (lambda x, b, arr, s: vexa.if_(x), TypeError),
        (lambda x, b, arr, s: vexa.while_(1), TypeError),
        (lambda x, b, arr, s: vexa.while_(None), TypeError),
        (lambda x, b, arr, s: vexa.for_(arr[0], 0, b, 1), TypeError),
        (lambda x, b, arr, s: vexa.for_(x, 0, x + 1, 1), TypeError),
        (lambda x, b, arr, s: vexa.for_each_(x, [x]), TypeError),
        (lambda x, b, arr, s: vexa.for_each_(x, 3), TypeError),
        (lambda x, b, arr, s: vexa.switch_(x, 1), TypeError),
        (lambda x, b, arr, s: vexa.switch_(arr, False), TypeError),
        (lambda x, b, arr, s: vexa.case_("1"), TypeError),
        (lambda x, b, arr, s: vexa.save(x + 1, s), TypeError),
        (lambda x, b, arr, s: vexa.save(x, x), TypeError),
        (lambda x, b, arr, s: vexa.save(arr, s), TypeError),
        (lambda x, b, arr, s: vexa.align("a", 1), TypeError),
        (lambda x, b, arr, s: vexa.advance_input_stream(x), TypeError),
        (lambda x, b, arr, s: vexa.declare_input_stream(int, name=None, value=0), TypeError),
        (lambda x, b, arr, s: s.save_all("x"), ScopeError),
    ],
)
def test_statements_refuse_what_they_cannot_take(scope, statement, error):
    with scope as prog:
        x = vexa.declare(int, value=0)
        b = vexa.declare(bool, value=False)
        arr = vexa.declare(int, value=[0])
        s = vexa.declare_stream()
        text = str(prog)
        with pytest.raises(error):
            statement(x, b, arr, s)
    assert str(prog) == text


def test_stream_processing_takes_only_save_all(scope):
    with scope as prog:
        x = vexa.declare(int, value=0)
        s = vexa.declare_stream()
        with vexa.stream_processing():
            with pytest.raises(ScopeError, match="stream_processing"):
                vexa.assign(x, 1)
            with pytest.raises(ScopeError):
                vexa.stream_processing().__enter__()
            with pytest.raises(TypeError):
                s.save_all(1)
            s.save_all("x")
    assert str(prog).endswith("s1 = declare_stream()\nstream_processing:\n    s1.save_all('x')\n")


@pytest.mark.parametrize(
    "statement",
    [
        lambda c: vexa.assign(c["x"], 1),
        lambda c: vexa.assign(vexa.declare(int), c["x"] + 1),
        lambda c: vexa.assign(c["arr"][0], 1),
        lambda c: vexa.save(c["x"], vexa.declare_stream()),
        lambda c: vexa.save(vexa.declare(int), c["stream"]),
        lambda c: vexa.advance_input_stream(c["inp"]),
        lambda c: vexa.if_(c["b"]).__enter__(),
        lambda c: vexa.for_each_(vexa.declare(int), c["arr"]).__enter__(),
    ],
)
def test_variables_of_another_program_are_refused(closed, scope, statement):
    with scope:
        with pytest.raises(ScopeError, match="another program|two different programs"):
            statement(closed)


def test_save_all_of_another_programs_stream_is_refused(closed, scope):
    with scope:
        with vexa.stream_processing():
            with pytest.raises(ScopeError, match="another program"):
                closed["stream"].save_all("x")


# --- what a closed block declared ------------------------------------------------------


def _declared_in_a_closed_block(block):
    """A variable, an array and a stream declared inside `block`, which is then left."""
    with block:
        values = {
            "x": vexa.declare(int, value=0),
            "arr": vexa.declare(int, value=[0, 0]),
            "stream": vexa.declare_stream(),
        }
    return values


@pytest.mark.parametrize(
    "statement",
    [
        lambda c: vexa.assign(c["x"], 1),
        lambda c: vexa.assign(vexa.declare(int), c["x"] + 1),
        lambda c: vexa.assign(vexa.declare(int), vexa.Cast.to_int(-c["x"])),
        lambda c: vexa.assign(c["arr"][0], 1),
        lambda c: vexa.assign(vexa.declare(int, value=[0, 0])[vexa.declare(int) * c["x"]], 1),
        lambda c: vexa.save(c["x"], vexa.declare_stream()),
        lambda c: vexa.save(vexa.declare(int), c["stream"]),
        lambda c: vexa.if_(c["x"] > 0).__enter__(),
        lambda c: vexa.for_each_(vexa.declare(int), c["arr"]).__enter__(),
        lambda c: vexa.for_(c["x"], 0, c["x"] < 2, c["x"] + 1).__enter__(),
    ],
)
def test_what_a_closed_block_declared_cannot_be_named(scope, statement):
    with scope:
        closed = _declared_in_a_closed_block(vexa.while_(True))
        with pytest.raises(ScopeError, match=r"declared in a block that has closed \(while_\)"):
            statement(closed)


def test_a_stream_of_a_closed_block_cannot_be_kept(scope):
    with scope:
        closed = _declared_in_a_closed_block(vexa.if_(True))
        with vexa.stream_processing():
            with pytest.raises(ScopeError, match=r"save_all names s1, declared in a block that has closed \(if_\)"):
                closed["stream"].save_all("x")


def test_what_a_block_declares_serves_inside_it_and_the_top_of_the_program_always(scope):
    with scope as prog:
        top = vexa.declare(int, value=0)
        with vexa.if_(True):
            inner = vexa.declare(int, value=0)
            with vexa.while_(inner < 2):
                vexa.assign(inner, inner + top)
        with vexa.else_():
            vexa.assign(top, 1)
        with vexa.for_(top, 0, top < 2, top + 1):
            pass
    with scope:  # re-entry continues the program: its top-level names stay valid
        vexa.assign(top, 2)
    assert str(prog).endswith("assign(v1, 2)\n")


def test_each_arm_of_a_switch_and_else_closes_what_the_one_before_declared(scope):
    with scope:
        with vexa.switch_(1):
            with vexa.case_(1):
                first = vexa.declare(int, value=0)
            with vexa.default_():
                with pytest.raises(ScopeError, match=r"assign names v1, declared in a block that has closed \(case_\)"):
                    vexa.assign(first, 1)
        with vexa.if_(True):
            then = vexa.declare(bool, value=False)
        with vexa.else_():
            with pytest.raises(ScopeError, match=r"assign names v2, declared in a block that has closed \(if_\)"):
                vexa.assign(then, True)
