"""A small machine for tests of code generation: every operation callable records itself through
the SDK stand-in, so a generated program shows which operation ran, with which arguments, where.

An operation is recorded as `align('<operation>', '<argument>', ...)`, each argument as its text
(an SDK expression as its name, a plain value as Python prints it, a qubit as its index). Real
alignments name control elements, which all contain a dot ('q1.xy'), so the two never mix.
"""
from stravo import vexa

from orvane.configurations.callmark import Callmark
from orvane.configurations.rigsheet import Rigsheet

# Qubit 1 has two control elements, so operations on it are aligned; qubits 0 and 3 share their
# only element, so an operation on both aligns nothing.
QUBITS = {
    0: ("q0.xy",),
    1: ("q1.ro", "q1.xy"),
    2: ("q2.xy",),
    3: ("q0.xy",),
}


def mark(operation, *arguments):
    vexa.align(operation, *(str(argument) for argument in arguments))


def h(q):
    mark("h", q)


def h_on_1():
    mark("h $1")


def rx(theta, q):
    mark("rx", theta, q)


def cz(a, b):
    mark("cz", a, b)


def measure(q):
    """Measures into a new truth variable and returns it."""
    result = vexa.declare(bool, value=False)
    mark("measure", q)
    return result


def reset(*qubits):
    mark("reset", *qubits)


def barrier(*qubits):
    mark("barrier", *qubits)


def gphase(angle, *qubits):
    mark("gphase", angle, *qubits)


def delay(cycles, *qubits):
    mark("delay", cycles, *qubits)


def play(waveform, amplitude):
    mark("play", waveform, amplitude)


OPERATIONS = {
    "h $1;": h_on_1,
    "h q;": h,
    "rx(theta) q;": rx,
    "cz a, b;": cz,
    "measure q;": measure,
    "reset": reset,
    "barrier": barrier,
    "gphase": gphase,
    "delay": delay,
    Callmark("play", 2): play,
}


def recording_rigsheet(replaced=None):
    """The machine above, with the callables of `replaced` (key string to callable) swapped in."""
    return Rigsheet({**OPERATIONS, **(replaced or {})}, QUBITS)
