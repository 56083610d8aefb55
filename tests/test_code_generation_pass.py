"""The generation pass: from a resolved tree to the finished VEXA program, outputs saved."""
import logging
import textwrap

import pytest
from openqasm3 import ast
from openqasm3.parser import parse
from stravo import vexa

from orvane.configurations.runcharter import Runcharter
from orvane.passes.code_generation import Inputs, Vexa1GenerationPass
from orvane.passes.code_generation import emitcraft
from orvane.passes.code_generation.emitcraft import CodeGeneration
from orvane.passes.code_generation.feedswap import DeclarationResolvingStep
from orvane.passes.code_generation.keepsake import Keepsake
from orvane.passes.code_generation.seatplan import Seatplan
from orvane.passes.code_generation.slatetidy import Slatetidy
from orvane.passes.parsing.sitelinker import Sitelinker
from orvane.passes.stagework import Stagework
from orvane.programs import OpenQasmProgram, Vexa1Program
from recording_rig import recording_rigsheet


def tree(source):
    """A tree as the code-resolving pass hands it on: hardware qubits already nodes."""
    return Sitelinker()(OpenQasmProgram(parse(source)))


def program_text(text):
    return textwrap.dedent(text).lstrip("\n")


def test_package_exports_the_inputs_type_of_code_generation():
    assert Inputs is emitcraft.Inputs


def test_pass_runs_its_five_steps_with_the_callers_objects():
    rigsheet, inputs, runcharter = recording_rigsheet(), {"a": 1}, Runcharter()
    generation = Vexa1GenerationPass(rigsheet, runcharter, inputs)
    assert isinstance(generation, Stagework)
    assert generation.name == "Vexa1GenerationPass"
    assert type(generation.steps) is tuple
    assert [type(step) for step in generation.steps] == [
        Slatetidy, DeclarationResolvingStep, Seatplan, CodeGeneration, Keepsake
    ]
    seatplan, code_generation = generation.steps[2], generation.steps[3]
    assert seatplan._rigsheet is rigsheet and code_generation._rigsheet is rigsheet
    assert code_generation._inputs is inputs


SOURCE = """
input int n;
output bit[2] c;
qubit[2] q;
qubit r;
int total = 0;
for int i in [1:n] { total = total + i; h q[0]; }
if (total > 3) { c[0] = measure q[1]; } else { reset r; }
while (total > 0) { total = total - 2; }
switch (n) { case 0, 1 { barrier q[0], r; } default { } }
box [100ns] { delay[40ns] r; }
for int _ in {2, 4} { rx(0.5) $3; }
c[1] = measure r;
"""


def test_whole_program_with_outputs_saved_at_the_end():
    result = Vexa1GenerationPass(recording_rigsheet(), Runcharter(), None)(tree(SOURCE))
    assert type(result) is Vexa1Program
    assert result.inputs == ["n"] and result.outputs == ["c"]
    assert str(result.dsl_program) == program_text(
        """
        v1 = declare_input_stream(int, 'n', 0)
        advance_input_stream(v1)
        s1 = declare_stream()
        v2 = declare(bool, [False, False])
        v3 = declare(int, 0)
        assign(v3, 0)
        v4 = declare(int, 0)
        for v4 = 1; (v4 <= v1); v4 = (v4 + 1):
            assign(v3, (v3 + v4))
            align('h', '0')
        if (v3 > 3):
            align('q1.ro', 'q1.xy')
            v5 = declare(bool, False)
            align('measure', '1')
            align('q1.ro', 'q1.xy')
            assign(v2[0], v5)
        else:
            align('reset', '2')
        while (v3 > 0):
            assign(v3, (v3 - 2))
        switch v1 unsafe=False:
            case 0:
                align('q0.xy', 'q2.xy')
                align('barrier', '0', '2')
                align('q0.xy', 'q2.xy')
            case 1:
                align('q0.xy', 'q2.xy')
                align('barrier', '0', '2')
                align('q0.xy', 'q2.xy')
            default:
                pass
        align('delay', '10', '2')
        v6 = declare(int, 0)
        for_each v6 in [2, 4]:
            align('rx', '0.5', '3')
        v7 = declare(bool, False)
        align('measure', '2')
        assign(v2[1], v7)
        v8 = declare(int)
        for v8 = 0; (v8 < 2); v8 = (v8 + 1):
            save(v2[v8], s1)
        stream_processing:
            s1.save_all('c')
        """
    )


def test_in_callers_scope_nothing_is_saved():
    with vexa.program() as caller_program:
        result = Vexa1GenerationPass(recording_rigsheet(), Runcharter(), {"n": 2})(
            tree("input int n; output int r; r = n + 1;")
        )
    assert result._program is None and result.outputs == ["r"]
    assert str(caller_program) == program_text(
        """
        v1 = declare(int, 0)
        assign(v1, 2)
        v2 = declare(int, 0)
        assign(v2, (v1 + 1))
        """
    )


def test_supplied_output_is_still_saved():
    result = Vexa1GenerationPass(recording_rigsheet(), Runcharter(), {"r": 5})(tree("output int r;"))
    assert str(result.dsl_program) == program_text(
        """
        s1 = declare_stream()
        v1 = declare(int, 0)
        assign(v1, 5)
        save(v1, s1)
        stream_processing:
            s1.save_all('r')
        """
    )


@pytest.mark.parametrize("inputs", [None, {}])
def test_empty_program(caplog, inputs):
    caplog.set_level(logging.DEBUG, logger="orvane.passes.stagework")
    result = Vexa1GenerationPass(recording_rigsheet(), Runcharter(), inputs)(
        OpenQasmProgram(ast.Program(statements=[]))
    )
    assert str(result.dsl_program) == "" and dict(result.variables_db) == {}
    assert [r.getMessage() for r in caplog.records] == ["Pass 'Vexa1GenerationPass': starting"]
