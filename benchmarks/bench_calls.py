"""Time of the calls that a compilation makes many thousands of times: methods,
properties and constructors that the class builders install.

Run: python benchmarks/bench_calls.py [--repeat N]
Prints the best time per call, in nanoseconds, for each case.
"""
import argparse
import timeit

from orvane.configurations.callmark import Callmark, OperationCandidate, RegularQubitsPattern
from orvane.configurations.coresite import AllQubitsValues, ExactQubitPattern
from orvane.programs import VariableSignature, VariablesDB
from orvane.regcell import Regcell

KEY = Callmark("rz", number_of_params=1, number_of_parametric_qubits=1)
CANDIDATE = OperationCandidate("rz", 1, (3,))
PATTERN = RegularQubitsPattern((ExactQubitPattern(3), AllQubitsValues()))
CELL = Regcell("x", int)
DB = VariablesDB({VariableSignature("x"): CELL})
KEY_X = VariableSignature("x")

CASES = {
    "Callmark.matches(candidate)": lambda: KEY.matches(CANDIDATE),
    "Callmark.matches(other=candidate)": lambda: KEY.matches(other=CANDIDATE),
    "RegularQubitsPattern.get_parametric_qubits": lambda: PATTERN.get_parametric_qubits((3, 4)),
    "Regcell.name (property)": lambda: CELL.name,
    "OperationCandidate(name, n, qubits)": lambda: OperationCandidate("rz", 1, (3,)),
    "OperationCandidate(name) with defaults": lambda: OperationCandidate("rz"),
    "Regcell(name, dtype)": lambda: Regcell("x", int),
    "VariablesDB lookup": lambda: DB[KEY_X],
}


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--repeat", type=int, default=7)
    parser.add_argument("--number", type=int, default=100_000)
    options = parser.parse_args()
    for name, call in CASES.items():
        best = min(timeit.repeat(call, number=options.number, repeat=options.repeat))
        print(f"{name:45s} {best / options.number * 1e9:8.0f} ns")


if __name__ == "__main__":
    main()
