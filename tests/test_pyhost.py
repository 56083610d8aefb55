"""The support layer's promise: classes, errors and blocks made in C++ behave as Python's do."""
import abc
import copy
import dataclasses
import functools
import gc
import inspect
import logging
import math
import pickle
import pydoc
import subprocess
import sys
import weakref

import pytest
from openqasm3.parser import parse

probe = pytest.importorskip("_pyhost_probe")


class TestExpressionKinds:
    """The kind of value an expression gives, as code generation computes it."""

    DECLARATIONS = ("bool b; bit t; bit[2] c; int i; uint u; float f; angle a; duration d;"
                    " array[float, 2] fa; array[int, 2, 2] m;")

    @staticmethod
    def expression(text):
        return parse(f"y = {text};").statements[0].rvalue

    @pytest.fixture
    def declared(self):
        return {statement.identifier.name: statement.type for statement in parse(self.DECLARATIONS).statements}

    @pytest.mark.parametrize(
        "text, kind",
        [
            ("true", "bool"), ("2", "int"), ("2.5", "float"), ("1ns", "duration"), ("sin(f)", None),
            ("b", "bool"), ("t", "bool"), ("i", "int"), ("u", "int"), ("f", "float"), ("a", None), ("d", None),
            ("c", None), ("fa", None), ("undeclared", None),
            ("c[0]", "bool"), ("fa[i]", "float"), ("m[0]", None), ("fa[0:1]", None), ("fa[{0, 1}]", None),
            ("f[0]", None), ("t[0]", None), ("undeclared[0]", None),
            ("int(f)", "int"), ("uint(f)", "int"), ("float(i)", "float"), ("bool(i)", "bool"), ("bit(i)", "bool"),
            ("bit[2](i)", None), ("angle(i)", None),
            ("-b", "int"), ("-i", "int"), ("-f", "float"), ("-a", None), ("!f", "bool"), ("~i", None),
            ("i < f", "bool"), ("a == a", "bool"), ("a != 1", "bool"), ("a && a", "bool"), ("f || i", "bool"),
            ("i + b", "int"), ("b + b", "int"), ("i / i", "int"), ("i % u", "int"), ("i ** f", "float"),
            ("a * 2.0", "float"), ("a - 2", None),
            ("b & b", "bool"), ("b | i", "int"), ("i ^ u", "int"), ("f ^ i", None), ("f << 1", "int"), ("a >> a", "int"),
            ("(i + f) * (b - 1)", "float"), ("-(c[1] & b)", "int"),
            # Durations: with a number they stay durations; two of them divide into a float; a number
            # beside one in a sum counts its whole cycles, an integer.
            ("2 * 1ns", "duration"), ("1ns * f", "duration"), ("1ns + 2ns", "duration"), ("-1ns", "duration"),
            ("i + 1ns", "int"), ("1ns - b", "int"), ("f + 1ns", "float"), ("1ns - a", None), ("-(i + 1ns)", "int"),
            ("1ns / 2", "duration"), ("1ns / 2ns", "float"), ("2 / 1ns", None), ("1ns % 2", None),
            ("1ns < 2ns", "bool"), ("(1ns / 2ns) * i", "float"),
        ],
    )
    def test_kind_of_each_expression(self, declared, text, kind):
        assert probe.expression_kind(self.expression(text), declared) == kind

    @pytest.mark.parametrize(
        "text, kind", [("i", None), ("i + 1", None), ("i * 1.5", "float"), ("i < 1", "bool"), ("float(i)", "float")]
    )
    def test_names_are_not_known_without_declarations(self, text, kind):
        assert probe.expression_kind(self.expression(text)) == kind


class TestArgumentChecks:
    def test_exact_type_error_text(self):
        with pytest.raises(TypeError) as info:
            probe.require_str(3)
        assert str(info.value) == "Argument 'x' has incorrect type (expected str, got int)"

    def test_subclass_of_expected_type_is_refused_with_extra_sentence(self):
        class Text(str):
            pass

        with pytest.raises(TypeError) as info:
            probe.require_str(Text("a"))
        text = str(info.value)
        assert text.startswith("Argument 'x' has incorrect type (expected str, got Text)")
        assert len(text) > len("Argument 'x' has incorrect type (expected str, got Text)")

    def test_exact_value_is_returned_unchanged(self):
        value = ("a", 1)
        assert probe.require_tuple(value) is value

    @pytest.mark.parametrize(
        "value, expected",
        [(7, 7), (2**100, 2**100), (2.9, 2), (-2.9, -2), (True, 1), (False, 0)],
    )
    def test_integer_rule_converts_numbers(self, value, expected):
        result = probe.to_integer(value)
        assert result == expected and type(result) is int

    def test_integer_rule_takes_objects_with_an_integer_conversion(self):
        class Index:
            def __index__(self):
                return 4

        class Int:
            def __int__(self):
                return 5

        assert (probe.to_integer(Index()), probe.to_integer(Int())) == (4, 5)

    def test_integer_rule_keeps_exact_int_object(self):
        big = 2**200
        assert probe.to_integer(big) is big

    @pytest.mark.parametrize(
        "value, error",
        [("2", TypeError), (None, TypeError), (math.inf, OverflowError), (math.nan, ValueError)],
    )
    def test_integer_rule_refusals(self, value, error):
        with pytest.raises(error):
            probe.to_integer(value)

    def test_integer_rule_refusal_text(self):
        with pytest.raises(TypeError, match=r"^Argument 'x' has incorrect type \(expected int, got str\)$"):
            probe.to_integer("2")

    @staticmethod
    def python_unpack_two(value):
        first, second = value
        return [first, second]

    @pytest.mark.parametrize(
        "make", [lambda: ("a", 1), lambda: ["a", 1], lambda: "ab", lambda: iter([1, 2]), lambda: {"k": 1, "j": 2}],
    )
    def test_unpack_takes_items_of_any_iterable(self, make):
        assert probe.unpack(make(), 2) == self.python_unpack_two(make())

    @pytest.mark.parametrize(
        "make", [lambda: 5, lambda: None, lambda: (1,), lambda: (), lambda: (1, 2, 3), lambda: iter(range(10))],
    )
    def test_unpack_refuses_as_python_does(self, make):
        with pytest.raises(Exception) as expected:
            self.python_unpack_two(make())
        with pytest.raises(type(expected.value)) as got:
            probe.unpack(make(), 2)
        assert str(got.value) == str(expected.value)


class TestClasses:
    def test_exception_text_is_built_from_fields_without_base_constructor(self):
        error = probe.ProbeError("n", [1])
        assert isinstance(error, ValueError)
        assert (error.name, error.value) == ("n", [1])
        assert str(error) == "Probe n got [1]"
        error.value = 5  # the text follows the fields, not the constructor's arguments
        assert str(error) == "Probe n got 5"
        assert probe.ProbeError(name="k", value=1).name == "k"

    def test_exception_copies_as_a_python_one_does(self):
        class PythonTwin(ValueError):
            def __init__(self, name, value):
                self.name, self.value = name, value

        PythonTwin.__init__.__qualname__ = "ProbeError.__init__"
        copied = copy.copy(probe.ProbeError("n", [1]))
        assert (copied.name, copied.value) == ("n", [1]) and str(copied) == "Probe n got [1]"
        # Built from keywords, neither keeps constructor arguments to copy from.
        with pytest.raises(TypeError) as expected:
            copy.copy(PythonTwin(name="n", value=1))
        with pytest.raises(TypeError) as got:
            copy.copy(probe.ProbeError(name="n", value=1))
        assert str(got.value) == str(expected.value)

    def test_exception_constructor_checks_and_arity(self):
        with pytest.raises(TypeError, match="Argument 'name' has incorrect type"):
            probe.ProbeError(1, 2)
        with pytest.raises(TypeError, match="missing 1 required positional argument: 'value'"):
            probe.ProbeError("n")
        with pytest.raises(TypeError, match="unexpected keyword argument 'other'"):
            probe.ProbeError("n", 1, other=2)

    def test_classes_name_their_module(self):
        assert (probe.ProbeError.__module__, probe.ProbeError.__qualname__) == ("_pyhost_probe", "ProbeError")
        assert probe.FrozenRecord.__module__ == "_pyhost_probe"

    def test_frozen_record(self):
        record = probe.FrozenRecord(1)
        assert [f.name for f in dataclasses.fields(record)] == ["a", "b"]
        assert repr(record) == "FrozenRecord(a=1, b=2)"
        assert record == probe.FrozenRecord(a=1, b=2) and record != probe.FrozenRecord(1, 3)
        assert hash(record) == hash(probe.FrozenRecord(1, 2))
        with pytest.raises(dataclasses.FrozenInstanceError):
            record.a = 2

    def test_mutable_record_allows_assignment(self):
        record = probe.MutableRecord(1)
        record.a = 2
        assert record == probe.MutableRecord(2)

    def test_abstract_class_refuses_instantiation_with_host_message(self):
        class AbstractProbe(abc.ABC):
            @abc.abstractmethod
            def run(self): ...

        with pytest.raises(TypeError) as host:
            AbstractProbe()
        with pytest.raises(TypeError) as ours:
            probe.AbstractProbe()
        assert str(ours.value) == str(host.value)

    def test_python_subclass_override_is_honoured_by_cpp_caller(self):
        class FromPython(probe.AbstractProbe):
            def run(self):
                return "ran in Python"

        assert FromPython().describe() == "ran in Python"
        assert FromPython().greeting() == "from C++"

    def test_python_subclass_without_override_stays_abstract(self):
        class Incomplete(probe.AbstractProbe):
            pass

        with pytest.raises(TypeError, match="abstract"):
            Incomplete()

    def test_cpp_subclass_methods(self):
        concrete = probe.ConcreteProbe()
        assert concrete.describe() == "ran in C++"
        assert probe.ConcreteProbe.make(4) == 4 and concrete.make(4) == 4
        assert concrete.kind() == "ConcreteProbe"
        assert concrete.twice == 20
        with pytest.raises(AttributeError):
            concrete.twice = 1


class Manager:
    def __init__(self, swallow=False, fail_on_exit=False):
        self.swallow, self.fail_on_exit, self.events = swallow, fail_on_exit, []

    def __enter__(self):
        self.events.append("enter")
        return "value"

    def __exit__(self, kind, error, trace):
        self.events.append(("exit", kind))
        if self.fail_on_exit:
            raise RuntimeError("exit failed")
        return self.swallow


class TestWithBlock:
    def test_value_and_order(self):
        manager, seen = Manager(), []
        probe.with_block(manager, seen.append)
        assert seen == ["value"] and manager.events == ["enter", ("exit", None)]

    def test_error_reaches_exit_and_travels_on(self):
        manager = Manager()
        with pytest.raises(KeyError):
            probe.with_block(manager, lambda _: {}["missing"])
        assert manager.events == ["enter", ("exit", KeyError)]

    def test_error_without_traceback_reaches_exit(self):
        # int("value") fails in C code called straight from C++: no frame, no traceback.
        manager = Manager()
        with pytest.raises(ValueError):
            probe.with_block(manager, int)
        assert manager.events == ["enter", ("exit", ValueError)]

    def test_exit_may_swallow_the_error(self):
        manager = Manager(swallow=True)
        probe.with_block(manager, lambda _: {}["missing"])
        assert manager.events[-1] == ("exit", KeyError)

    def test_error_of_exit_carries_body_error_as_context(self):
        with pytest.raises(RuntimeError) as info:
            probe.with_block(Manager(fail_on_exit=True), lambda _: {}["missing"])
        assert isinstance(info.value.__context__, KeyError)

    def test_a_cpp_failure_of_the_body_reaches_exit_as_memory_error(self):
        manager = Manager()
        with pytest.raises(MemoryError):
            probe.with_block_failing_in_cpp(manager)
        assert manager.events == ["enter", ("exit", MemoryError)]
        swallowing = Manager(swallow=True)
        probe.with_block_failing_in_cpp(swallowing)
        assert swallowing.events == ["enter", ("exit", MemoryError)]

    def test_methods_are_looked_up_on_the_type(self):
        manager = Manager()
        manager.__exit__ = lambda *a: True  # an instance attribute is not what `with` calls
        with pytest.raises(KeyError):
            probe.with_block(manager, lambda _: {}["missing"])


class TestErrors:
    def test_raise_from_sets_cause_and_suppresses_context(self):
        cause = KeyError("k")
        with pytest.raises(ValueError) as info:
            probe.raise_from(ValueError("v"), cause)
        assert info.value.__cause__ is cause and info.value.__suppress_context__

    def test_guard_catches_exception_family(self):
        def fail():
            raise ValueError("bad")

        assert probe.guard(fail) == "caught bad"
        assert probe.guard(lambda: "fine") == "fine"

    @pytest.mark.parametrize("signal", [KeyboardInterrupt, SystemExit, GeneratorExit])
    def test_guard_lets_interrupts_through(self, signal):
        def interrupt():
            raise signal()

        with pytest.raises(signal):
            probe.guard(interrupt)

    def test_raise_in_handler_sets_context(self):
        original = ValueError("first")

        def fail():
            raise original

        with pytest.raises(RuntimeError) as info:
            probe.replace_error(fail, RuntimeError("second"))
        assert info.value.__context__ is original

    def test_handler_runs_as_an_except_block(self):
        original = ValueError("first")

        def fail():
            raise original

        def handler(error):
            assert sys.exc_info()[1] is error is original
            try:
                raise KeyError("own")
            except KeyError:
                raise LookupError("replacement")

        with pytest.raises(LookupError) as info:
            probe.handle_with(fail, handler)
        own = info.value.__context__
        assert isinstance(own, KeyError) and own.__context__ is original
        assert sys.exc_info() == (None, None, None)

    def test_assertions(self):
        probe.check(True)
        with pytest.raises(AssertionError):
            probe.check(False)
        with pytest.raises(AssertionError, match="^why$"):
            probe.check_with(False, "why")

    def test_assertions_are_skipped_under_optimize(self):
        code = "import _pyhost_probe as p; p.check(False); p.check_with(False, 'x'); print('ok')"
        out = subprocess.run([sys.executable, "-O", "-c", code], capture_output=True, text=True)
        assert out.stdout.strip() == "ok", out.stderr


def test_deep_recursion_gives_recursion_error():
    nested = []
    for _ in range(100_000):
        nested = [nested]
    with pytest.raises(RecursionError):
        probe.depth(nested)
    assert probe.depth([[[]]]) == 2


def test_logger_records_complete_message(caplog):
    assert probe.logger is logging.getLogger("pyhost_probe")
    with caplog.at_level(logging.INFO, logger="pyhost_probe"):
        probe.log_info("100% done")
    assert [(r.name, r.levelno, r.getMessage()) for r in caplog.records] == [
        ("pyhost_probe", logging.INFO, "100% done")
    ]


def test_logger_takes_host_text_that_is_not_utf8(caplog):
    # A lone surrogate cannot become C++ text; passed as a host text it reaches the record.
    with caplog.at_level(logging.INFO, logger="pyhost_probe"):
        probe.log_info_text("name \udc80 kept")
    assert [r.getMessage() for r in caplog.records] == ["name \udc80 kept"]


def test_version_matches_project_metadata():
    from importlib.metadata import version

    import orvane.version

    assert orvane.version.__version__ == version("orvane")


class TestMakePackage:
    def test_module_taken_for_a_plain_one_becomes_its_own_package(self, tmp_path):
        import importlib.machinery
        import types

        module = types.ModuleType("outer.inner")
        module.__file__ = str(tmp_path / "__init__.so")
        module.__package__ = "outer"
        module.__spec__ = importlib.machinery.ModuleSpec("outer.inner", None)
        probe.make_package(module)
        assert module.__path__ == [str(tmp_path)]
        assert module.__package__ == "outer.inner"
        assert module.__spec__.parent == "outer.inner"
        assert module.__spec__.submodule_search_locations is module.__path__

    def test_package_found_by_the_importer_keeps_its_path(self):
        import orvane.passes.parsing as package

        path = package.__path__
        probe.make_package(package)
        assert package.__path__ is path
        assert package.__package__ == package.__spec__.parent == "orvane.passes.parsing"


# --- native functions: names, signatures and argument errors as Python's -------------


def every_kind(a, /, b, c=3, *args, d, e=5, **kwargs):
    return (a, b, c, args, d, e, kwargs)


def keyword_only(a, *, b, c=3):
    return (a, b, c)


def positional_only(a, b, /):
    return (a, b)


def no_parameters():
    return 0


def three_required(a, b, c):
    return (a, b, c)


class Key(str):
    """A keyword given as a text of a type derived from str."""


CALLS = [
    ("every_kind", (), {}),
    ("every_kind", (1,), {}),
    ("every_kind", (1, 2), {}),
    ("every_kind", (1, 2), {"d": 4}),
    ("every_kind", (1, 2, 3, 4, 5), {"d": 4, "x": 0}),
    ("every_kind", (1,), {"a": 1, "b": 2, "d": 3}),
    ("every_kind", (1, 2), {"b": 3, "d": 4}),
    ("every_kind", (1,), {"b": 2, "c": 7, "d": 4, "e": 6}),
    ("keyword_only", (1, 2), {}),
    ("keyword_only", (1, 2), {"b": 3}),
    ("keyword_only", (1, 2), {"b": 3, "c": 4}),
    ("keyword_only", (1,), {}),
    ("keyword_only", (1,), {"x": 2}),
    ("keyword_only", (1,), {Key("b"): 2}),
    ("keyword_only", (), {"a": 1, "b": 2}),
    ("positional_only", (), {"a": 1, "b": 2}),
    ("positional_only", (1,), {"b": 2}),
    ("positional_only", (1,), {"c": 2}),
    ("no_parameters", (1,), {}),
    ("no_parameters", (), {"x": 1}),
    ("three_required", (), {}),
    ("three_required", (1,), {}),
    ("three_required", (1, 2, 3, 4), {}),
    ("three_required", (1,), {"c": 3}),
]


def outcome(function, args, kwargs):
    try:
        return "result", function(*args, **kwargs)
    except TypeError as error:
        return "error", str(error)


class TestNativeFunctions:
    @pytest.mark.parametrize("name", sorted({name for name, _, _ in CALLS}))
    def test_signature_is_the_python_one(self, name):
        assert inspect.signature(getattr(probe, name)) == inspect.signature(globals()[name])

    @pytest.mark.parametrize("name, args, kwargs", CALLS)
    def test_binding_and_argument_errors_are_pythons(self, name, args, kwargs):
        assert outcome(getattr(probe, name), args, kwargs) == outcome(globals()[name], args, kwargs)

    def test_module_function_names(self):
        function = probe.every_kind
        assert (function.__name__, function.__qualname__, function.__module__) == (
            "every_kind", "every_kind", "_pyhost_probe")
        assert function.__doc__ == "Takes every kind of parameter." and probe.three_required.__doc__ is None
        assert repr(function).startswith("<function every_kind at 0x")

    @pytest.mark.parametrize(
        "get, name, qualname, signature",
        [
            (lambda: probe.ConcreteProbe.scaled, "scaled", "ConcreteProbe.scaled", "(self, by, *, offset=0)"),
            (lambda: probe.ConcreteProbe.__dict__["make"].__func__, "make", "ConcreteProbe.make", "(v)"),
            (lambda: probe.ConcreteProbe.__dict__["kind"].__func__, "kind", "ConcreteProbe.kind", "(cls)"),
            (lambda: probe.ConcreteProbe.twice.fget, "twice", "ConcreteProbe.twice", "(self)"),
            (lambda: probe.AbstractProbe.run, "run", "AbstractProbe.run", "(self)"),
            (lambda: probe.ProbeError.__init__, "__init__", "ProbeError.__init__", "(self, name, value)"),
            (lambda: probe.ProbeError.__str__, "__str__", "ProbeError.__str__", "(self)"),
        ],
    )
    def test_class_functions_are_named_as_in_a_class_body(self, get, name, qualname, signature):
        function = get()
        assert (function.__name__, function.__qualname__, function.__module__) == (name, qualname, "_pyhost_probe")
        assert str(inspect.signature(function)) == signature

    def test_static_and_class_methods_carry_the_names(self):
        for name in ("make", "kind"):
            wrapper = probe.ConcreteProbe.__dict__[name]
            assert (wrapper.__qualname__, wrapper.__module__) == (f"ConcreteProbe.{name}", "_pyhost_probe")

    def test_methods_bind_as_python_functions(self):
        instance = probe.ConcreteProbe()
        bound = instance.scaled
        assert bound.__self__ is instance and bound.__func__ is probe.ConcreteProbe.scaled
        assert str(inspect.signature(bound)) == "(by, *, offset=0)"
        assert bound(2, offset=1) == 3 and probe.ConcreteProbe.scaled(instance, 2) == 2
        assert probe.ConcreteProbe.__dict__["scaled"].__get__(None, probe.ConcreteProbe) is probe.ConcreteProbe.scaled

    @pytest.mark.parametrize(
        "call, message",
        [
            (lambda: probe.ConcreteProbe().scaled(), "ConcreteProbe.scaled() missing 1 required positional argument: 'by'"),
            (lambda: probe.ConcreteProbe.scaled(), "ConcreteProbe.scaled() missing 2 required positional arguments: 'self' and 'by'"),
            (lambda: probe.ConcreteProbe().scaled(1, 2), "ConcreteProbe.scaled() takes 2 positional arguments but 3 were given"),
            (lambda: probe.ConcreteProbe().scaled(1, by=2), "ConcreteProbe.scaled() got multiple values for argument 'by'"),
            (lambda: probe.ConcreteProbe.make(), "ConcreteProbe.make() missing 1 required positional argument: 'v'"),
            (lambda: probe.ConcreteProbe.kind(1), "ConcreteProbe.kind() takes 1 positional argument but 2 were given"),
            (lambda: probe.ProbeError(), "ProbeError.__init__() missing 2 required positional arguments: 'name' and 'value'"),
            (lambda: probe.ProbeError("n", 1, 2), "ProbeError.__init__() takes 3 positional arguments but 4 were given"),
            (lambda: probe.ProbeError("n", name="m"), "ProbeError.__init__() got multiple values for argument 'name'"),
        ],
    )
    def test_method_argument_errors_name_the_qualified_function(self, call, message):
        with pytest.raises(TypeError) as info:
            call()
        assert str(info.value) == message

    def test_abstract_method_marks_the_function_itself(self):
        run = probe.AbstractProbe.__dict__["run"]
        assert run.__isabstractmethod__ is True and probe.AbstractProbe.run is run
        text = pydoc.render_doc(probe.AbstractProbe, renderer=pydoc.plaintext)
        assert "run(self)" in text and "Runs the probe." in text
        assert "abstractmethod object" not in text and "pybind11" not in text

    def test_cpp_conversion_failure_uses_the_type_error_text(self):
        with pytest.raises(TypeError) as info:
            probe.unpack((1, 2), "2")
        assert str(info.value) == "Argument 'count' has incorrect type (expected int, got str)"

    @pytest.mark.parametrize("call", [lambda: probe.allocate_tuple(2**40), probe.fail_in_cpp])
    def test_allocation_failure_is_memory_error(self, call):
        with pytest.raises(MemoryError):
            call()

    def test_a_failure_to_report_an_error_stays_out_of_the_calling_frames(self, run_isolated):
        # Called from C++ as a bound method, the function gets the instance through a slot
        # of its caller's argument array; a C++ exception crossing the interpreter's frames
        # would leave it there, and the caller would release the instance once too often.
        run_isolated(
            """
            import sys
            import _pyhost_probe as probe

            class Holder:
                fail = probe.fail_unreportably

            holder = Holder()
            references = sys.getrefcount(holder)
            error = probe.handle_with(holder.fail, lambda error: error)
            print(type(error).__name__, error, sys.getrefcount(holder) - references)
            """,
            "SystemError an error could not be reported 0",
        )

    def test_functions_pickle_and_copy_by_reference(self):
        for function in (probe.every_kind, probe.ConcreteProbe.scaled):
            assert pickle.loads(pickle.dumps(function)) is function
            assert copy.copy(function) is function and copy.deepcopy(function) is function

    def test_functions_take_attributes_and_wrap_as_python_functions(self):
        function = probe.new_function()
        function.__qualname__ = "Owner.fresh"
        function.tag = "t"
        assert function.__dict__ == {"tag": "t"} and function.__qualname__ == "Owner.fresh"
        with pytest.raises(TypeError, match="^__qualname__ must be set to a string object$"):
            function.__qualname__ = 1
        with pytest.raises(TypeError, match=r"^Owner\.fresh\(\) missing 1 required positional argument: 'x'$"):
            function()

        @functools.wraps(function)
        def wrapper(*args, **kwargs):
            return function(*args, **kwargs)

        assert wrapper.__qualname__ == "Owner.fresh" and str(inspect.signature(wrapper)) == "(x)"

    def test_a_function_in_a_reference_cycle_is_collected(self):
        function = probe.new_function()
        function.me = function
        alive = weakref.ref(function)
        del function
        gc.collect()
        assert alive() is None

    def test_hostile_calls_do_not_crash(self):
        code = """
import sys, _pyhost_probe as p

class Key(str):
    def __eq__(self, other):
        raise KeyError("compared")
    __hash__ = str.__hash__

def fails(call, error):
    try:
        call()
    except error:
        return
    raise SystemExit(f"{call} did not raise {error}")

fails(lambda: p.keyword_only(1, **{Key("b"): 2}), KeyError)
fails(lambda: p.three_required(*range(100_000)), TypeError)
fails(lambda: p.every_kind(**{f"k{i}": i for i in range(10_000)}), TypeError)
assert len(p.every_kind(1, 2, 3, *range(10_000), d=4)[3]) == 10_000
fails(lambda: type(p.every_kind)(), TypeError)
fails(lambda: p.ConcreteProbe.__dict__["scaled"].__get__(), TypeError)
sys.setrecursionlimit(50)
def deep(n):
    return p.three_required(deep(n + 1), 0, 0)
fails(lambda: deep(0), RecursionError)
print("ok")
"""
        out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True)
        assert out.stdout.strip() == "ok", out.stderr


class PythonError(Exception):
    pass


class NotAnError(Exception):
    def __new__(cls, *args):
        return 5


RAISED = [
    lambda: PythonError("given"),
    lambda: PythonError,
    lambda: 5,
    lambda: "text",
    lambda: NotAnError,
    lambda: NotAnError("x"),
    lambda: int,
]


class TestRaise:
    @pytest.mark.parametrize("make", RAISED)
    def test_raise_is_pythons_raise(self, make):
        def python_raise():
            raise make()

        with pytest.raises(BaseException) as expected:
            python_raise()
        with pytest.raises(type(expected.value)) as got:
            probe.raise_(make())
        assert str(got.value) == str(expected.value)

    @pytest.mark.parametrize("cause", [5, "text", int])
    def test_raise_from_refuses_a_cause_that_is_not_an_exception(self, cause):
        def python_raise():
            raise PythonError() from cause

        with pytest.raises(TypeError) as expected:
            python_raise()
        with pytest.raises(TypeError) as got:
            probe.raise_from(PythonError(), cause)
        assert str(got.value) == str(expected.value)

    def test_raise_from_refuses_a_cause_class_that_gives_no_exception(self):
        # The interpreter would store the int as the cause; it is refused instead.
        with pytest.raises(TypeError, match="should have returned an instance of BaseException"):
            probe.raise_from(PythonError(), NotAnError)

    def test_raise_from_an_exception_class_or_none(self):
        with pytest.raises(PythonError) as info:
            probe.raise_from(PythonError, KeyError)
        assert type(info.value.__cause__) is KeyError
        with pytest.raises(PythonError) as info:
            probe.raise_from(PythonError("x"), None)
        assert info.value.__cause__ is None and info.value.__suppress_context__
