"""The support layer's promise: classes, errors and blocks made in C++ behave as Python's do."""
import dataclasses
import logging
import math
import subprocess
import sys

import pytest

probe = pytest.importorskip("_pyhost_probe")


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
        with pytest.raises(TypeError, match="Can't instantiate abstract class AbstractProbe with abstract method run"):
            probe.AbstractProbe()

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
