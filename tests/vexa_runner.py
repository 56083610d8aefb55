"""Runs a compiled program: every statement that the SDK stand-in recorded is executed by a small
interpreter, so that a test judges what the generated program does, not how its text looks.

`run(source)` compiles `source` against a machine whose operation callables remember the SDK
values they were given, runs the recorded program and returns a `Run`:
- `run.operations`: each operation as it ran, `(name, *arguments, *qubits)`, every argument
  evaluated at that moment (a delay's cycles, a rotation's angle);
- `run.value(name)`: the final value of the OpenQASM variable `name` (a list for an array);
- `run.saved`: what the result streams received, by stream name;
- `run.results`: what the program returns, by the name its stream is saved under.

The interpreter is strict where the hardware would be: an assignment must give a variable a value
of its own element type (a truth value to `bool`, an integer to `int`, a number to `fixed`), a
condition must be a truth value, and an array index must be in range. Integer division and
`Cast.to_int` truncate toward zero, as on the controller.
"""
import math

from stravo import program as nodes
from stravo import vexa
from stravo.vexa._expressions import (
    VexaArrayCell,
    VexaArrayVariable,
    VexaVariable,
    _Operation,
    fixed,
)

from orvane.configurations.callmark import Callmark
from orvane.configurations.rigsheet import Rigsheet
from orvane.compiler import Compiler

QUBITS = {0: ("q0.xy",), 1: ("q1.xy", "q1.ro"), 2: ("q2.xy",)}
MAX_STEPS = 100_000


class ExecutionError(AssertionError):
    """The recorded program does something that the hardware would refuse."""


class RunningRig:
    """Operation callables that leave a marker in the program and keep their SDK arguments."""

    def __init__(self):
        self.calls = []

    def _mark(self, name, arguments, qubits=()):
        self.calls.append((name, tuple(arguments), tuple(qubits)))
        vexa.align(f"op#{len(self.calls) - 1}")

    def operations(self):
        mark = self._mark

        def measure(q):
            result = vexa.declare(bool, value=False)
            mark("measure", (result,), (q,))
            return result

        return {
            "x q;": lambda q: mark("x", (), (q,)),
            "h q;": lambda q: mark("h", (), (q,)),
            "rx(theta) q;": lambda theta, q: mark("rx", (theta,), (q,)),
            "ry(theta) q;": lambda theta, q: mark("ry", (theta,), (q,)),
            "rz(theta) q;": lambda theta, q: mark("rz", (theta,), (q,)),
            "u(a, b) q;": lambda a, b, q: mark("u", (a, b), (q,)),
            "cz a, b;": lambda a, b: mark("cz", (), (a, b)),
            "measure q;": measure,
            "reset": lambda *qubits: mark("reset", (), qubits),
            "barrier": lambda *qubits: mark("barrier", (), qubits),
            "gphase": lambda angle, *qubits: mark("gphase", (angle,), qubits),
            "delay": lambda cycles, *qubits: mark("delay", (cycles,), qubits),
            Callmark("play", 2): lambda waveform, amplitude: mark("play", (waveform, amplitude)),
        }

    def rigsheet(self):
        return Rigsheet(self.operations(), QUBITS)


def _truncated_division(x, y):
    if y == 0:
        raise ExecutionError(f"division by zero: {x} / {y}")
    quotient = abs(x) // abs(y)
    return quotient if (x >= 0) == (y >= 0) else -quotient


def _as_dtype(value, dtype):
    """`value` as the interpreter holds values of `dtype`."""
    if dtype is bool:
        return bool(value)
    if dtype is int:
        return int(value)
    return float(value)


def _fits(value, dtype):
    if dtype is bool:
        return isinstance(value, bool)
    if dtype is int:
        return isinstance(value, int) and not isinstance(value, bool)
    return isinstance(value, float)


class Interpreter:
    def __init__(self, rig, inputs=None, measurements=()):
        self.rig = rig
        self.inputs = {name: list(values) for name, values in (inputs or {}).items()}
        self.measurements = list(measurements)
        self.env = {}
        self.streams = {}
        self.operations = []
        self.steps = 0

    # --- expressions --------------------------------------------------------------------

    def eval(self, value):
        if isinstance(value, bool):
            return value
        if isinstance(value, (int, float)):
            return value
        if isinstance(value, (VexaVariable, VexaArrayVariable)):
            return self.env[value.name]
        if isinstance(value, VexaArrayCell):
            return self.env[value.array.name][self.index(value.array, value.index)]
        if isinstance(value, _Operation):
            return self.operation(value)
        if isinstance(value, list):
            return [self.eval(item) for item in value]
        raise ExecutionError(f"cannot evaluate {value!r}")

    def index(self, array, index):
        i = self.eval(index)
        if not isinstance(i, int) or isinstance(i, bool) or not 0 <= i < array.size:
            raise ExecutionError(f"index {i!r} out of range for {array.name}[{array.size}]")
        return i

    def operation(self, node):
        args = [self.eval(operand) for operand in node.operands]
        op = node.op
        if op.startswith("Cast."):
            (x,) = args
            if op == "Cast.to_int":
                return int(x)  # truncates toward zero
            if op == "Cast.to_bool":
                return x != 0
            return float(x)
        if op.startswith("Math."):
            functions = {"Math.sqrt": math.sqrt, "Math.exp": math.exp, "Math.ln": math.log,
                         "Math.sin": math.sin, "Math.cos": math.cos, "Math.atan": math.atan}
            return functions[op](*args)
        if len(args) == 1:
            (x,) = args
            if op == "-":
                return -x
            if op == "~":
                return (not x) if node.dtype is bool else ~x
        x, y = args
        if op == "/":
            if node.dtype is int:
                return _truncated_division(x, y)
            return x / y
        result = {
            "+": lambda: x + y, "-": lambda: x - y, "*": lambda: x * y,
            "<<": lambda: x << y, ">>": lambda: x >> y,
            "&": lambda: x & y, "|": lambda: x | y, "^": lambda: x ^ y,
            "==": lambda: x == y, "!=": lambda: x != y, "<": lambda: x < y,
            "<=": lambda: x <= y, ">": lambda: x > y, ">=": lambda: x >= y,
        }[op]()
        return _as_dtype(result, node.dtype)

    def condition(self, value):
        result = self.eval(value)
        if not isinstance(result, bool):
            raise ExecutionError(f"condition {value} is not a truth value: {result!r}")
        return result

    # --- statements ---------------------------------------------------------------------

    def store(self, target, value, what="assign"):
        dtype = target.dtype
        if not _fits(value, dtype):
            raise ExecutionError(
                f"{what} of {value!r} ({type(value).__name__}) into {target} of type {dtype.__name__}")
        if isinstance(target, VexaArrayCell):
            self.env[target.array.name][self.index(target.array, target.index)] = value
        else:
            self.env[target.name] = value

    def initial(self, variable, dtype, value):
        if value is None:
            value = [dtype(0)] * variable.size if isinstance(variable, VexaArrayVariable) else dtype(0)
        if isinstance(value, list):
            return [_as_dtype(item, dtype) for item in value]
        return _as_dtype(value, dtype)

    def execute(self, body):
        for statement in body:
            self.statement(statement)

    def tick(self):
        self.steps += 1
        if self.steps > MAX_STEPS:
            raise ExecutionError("the program runs for too long")

    def statement(self, s):
        self.tick()
        if isinstance(s, nodes.Declare):
            self.env[s.variable.name] = self.initial(s.variable, s.dtype, s.value)
        elif isinstance(s, nodes.DeclareInputStream):
            self.env[s.variable.name] = self.initial(s.variable, s.dtype, s.value)
        elif isinstance(s, nodes.AdvanceInputStream):
            queue = self.inputs.get(s.variable.input_stream)
            if not queue:
                raise ExecutionError(f"no value left on input stream {s.variable.input_stream}")
            self.store(s.variable, queue.pop(0), "input")
        elif isinstance(s, nodes.DeclareStream):
            self.streams[s.stream.name] = []
        elif isinstance(s, nodes.Assign):
            self.store(s.target, self.eval(s.value))
        elif isinstance(s, nodes.Save):
            self.streams[s.stream.name].append(self.eval(s.source))
        elif isinstance(s, nodes.Align):
            self.align(s.elements)
        elif isinstance(s, nodes.If):
            if self.condition(s.condition):
                self.execute(s.body)
            elif s.else_body is not None:
                self.execute(s.else_body)
        elif isinstance(s, nodes.While):
            while self.condition(s.condition):
                self.tick()
                self.execute(s.body)
        elif isinstance(s, nodes.For):
            self.store(s.variable, self.eval(s.init), "for_ initial value")
            while self.condition(s.condition):
                self.tick()
                self.execute(s.body)
                self.store(s.variable, self.eval(s.update), "for_ update")
        elif isinstance(s, nodes.ForEach):
            values = self.eval(s.values)
            for value in list(values):
                self.tick()
                self.store(s.variable, value, "for_each_ value")
                self.execute(s.body)
        elif isinstance(s, nodes.Switch):
            self.switch(s)
        else:
            raise ExecutionError(f"cannot run {type(s).__name__}")

    def switch(self, s):
        target = self.eval(s.expression)
        for arm in s.body:
            if isinstance(arm, nodes.Default) or self.eval(arm.value) == target:
                self.execute(arm.body)
                return

    def align(self, elements):
        if len(elements) != 1 or not elements[0].startswith("op#"):
            return  # a real alignment of control elements
        name, arguments, qubits = self.rig.calls[int(elements[0][3:])]
        if name == "measure":
            (result,) = arguments
            outcome = self.measurements.pop(0) if self.measurements else False
            self.store(result, outcome, "measurement")
            self.operations.append((name, *qubits))
            return
        self.operations.append((name, *(self.eval(a) for a in arguments), *qubits))


class Run:
    def __init__(self, result, interpreter):
        self.result = result
        self.program = result.result_program
        self.operations = interpreter.operations
        self.saved = interpreter.streams
        self._env = interpreter.env

    @property
    def results(self):
        return {entry.name: self.saved[entry.stream.name]
                for entry in self.program.dsl_program.stream_processing}

    def value(self, name):
        return self._env[self.program[name].name]


def run(source, inputs=None, streams=None, measurements=(), runcharter=None):
    """Compiles `source` (with `inputs`, the compile-time values) and runs the result, reading
    input streams from `streams` (name to list of values) and measurement outcomes in order
    from `measurements` (false when they run out)."""
    rig = RunningRig()
    result = Compiler(rig.rigsheet()).compile(source, inputs=inputs, runcharter=runcharter)
    interpreter = Interpreter(rig, streams, measurements)
    interpreter.execute(result.result_program.dsl_program.body)
    return Run(result, interpreter)


def operations(source, **kwargs):
    """The operations that running `source` performs."""
    return run(source, **kwargs).operations
