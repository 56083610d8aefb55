"""The hardware of the example: three transmon qubits, each driven through its own `xy` element
and read out through a `ro` element, with a tunable coupler between qubits 0 and 1.

Each operation is a function that emits its pulses through the SDK. The SDK stand-in that ships
with orvane records statements but has no pulse statements of its own, so `play` below records
a pulse as an alignment that names it; with the real SDK, `play` is its pulse statement.
"""
from stravo import vexa

from orvane.configurations.rigsheet import Rigsheet

# Control elements of each physical qubit. Operations on a qubit with several elements are
# aligned on all of them before and after, so that the qubit's pulses start together.
ELEMENTS = {
    0: ("q0.xy", "q0.ro", "c01.z"),
    1: ("q1.xy", "q1.ro", "c01.z"),
    2: ("q2.xy", "q2.ro"),
}

# Readout: the demodulated signal above this level (in volts) means the qubit was excited.
THRESHOLD = 0.0012


def play(pulse, element, amplitude=None):
    scaled = pulse if amplitude is None else f"{pulse} * {amplitude}"
    vexa.align(f"play {scaled} on {element}")


def xy(qubit):
    return f"q{qubit}.xy"


def rz(theta, qubit):
    # A virtual Z rotation: the drive frame turns, no pulse is played.
    vexa.align(f"frame_rotation {theta} on {xy(qubit)}")


def sx(qubit):
    play("x90", xy(qubit))


def x(qubit):
    play("x180", xy(qubit))


def rx(theta, qubit):
    # Amplitude-scaled pi pulse: theta / pi of the calibrated x180.
    play("x180", xy(qubit), amplitude=theta / 3.141592653589793)


def cz_01():
    # The coupler is tuned into resonance for one flux pulse.
    play("cz_flux", "c01.z")


def measure(qubit):
    signal = vexa.declare(vexa.fixed)
    state = vexa.declare(bool)
    play("readout", f"q{qubit}.ro")
    vexa.assign(state, signal > THRESHOLD)
    return state


def reset(*qubits):
    # Active reset: measure, and flip the qubit back when it was found excited.
    for qubit in qubits:
        with vexa.if_(measure(qubit)):
            x(qubit)


def delay(duration, *qubits):
    for qubit in qubits:
        vexa.align(f"wait {duration} on {xy(qubit)}")


def barrier(*qubits):
    vexa.align(*(element for qubit in qubits for element in ELEMENTS[qubit]))


RIGSHEET = Rigsheet(
    {
        "rz(theta) q;": rz,
        "sx q;": sx,
        "x q;": x,
        "rx(theta) q;": rx,
        "cz $0, $1;": cz_01,
        "measure q;": measure,
        "reset": reset,
        "delay": delay,
        "barrier": barrier,
    },
    ELEMENTS,
)
