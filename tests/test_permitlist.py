"""The initial allow-list: a plain set of exactly the node classes a parsed, spliced tree may hold.
What a validator over it accepts and refuses is tested with the validator."""
from openqasm3 import ast

import orvane.passes.permitlist as permitlist
from orvane.configurations.coresite import Coresite
from orvane.passes.permitlist import INITIALLY_PERMITLIST

PARSER_CLASSES = (
    "Program QuantumGateDefinition IODeclaration ConstantDeclaration QuantumGate QuantumPhase "
    "QuantumReset DelayInstruction QuantumBarrier ClassicalDeclaration ClassicalAssignment "
    "QuantumMeasurement QuantumMeasurementStatement BinaryExpression UnaryExpression "
    "BitstringLiteral BooleanLiteral IntegerLiteral FloatLiteral BitType IntType Identifier "
    "DurationLiteral BranchingStatement WhileLoop ForInLoop DiscreteSet RangeDefinition "
    "IndexExpression IndexedIdentifier QubitDeclaration FloatType UintType BoolType Cast "
    "SwitchStatement CompoundStatement ArrayType ArrayLiteral ArrayReferenceType Box"
).split()


def test_a_plain_mutable_set_of_exactly_the_listed_classes():
    assert type(INITIALLY_PERMITLIST) is set
    assert len(INITIALLY_PERMITLIST) == 42
    assert INITIALLY_PERMITLIST == {getattr(ast, name) for name in PARSER_CLASSES} | {Coresite}


def test_classes_left_out():
    for left_out in (ast.Include, ast.FunctionCall, ast.QuantumGateModifier, ast.DurationType,
                     ast.StretchType, ast.ExternDeclaration, ast.SubroutineDefinition,
                     ast.ExpressionStatement, ast.QASMNode, ast.Expression):
        assert left_out not in INITIALLY_PERMITLIST


def test_the_module_defines_nothing_else():
    assert [name for name in vars(permitlist) if not name.startswith("__")] == ["INITIALLY_PERMITLIST"]
