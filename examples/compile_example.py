"""Compiles `program.qasm` for the hardware of `hardware.py` and prints the VEXA program.

    python examples/compile_example.py
"""
from pathlib import Path

from hardware import RIGSHEET
from orvane.compiler import Compiler

source = (Path(__file__).parent / "program.qasm").read_text()
result = Compiler(RIGSHEET, name="example").compile(source, compilation_name="ramsey")
program = result.result_program
print(f"// inputs: {', '.join(program.inputs)}; outputs: {', '.join(program.outputs)}")
print(program.dsl_program, end="")
