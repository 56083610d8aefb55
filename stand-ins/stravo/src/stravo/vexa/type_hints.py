"""Types for annotations and instance tests.

The expression classes are the real ones, so ``isinstance(x, VexaVariable)``
works; each can be subscripted with an element type (``VexaVariable[int]``).
"""

from typing import TypeVar, Union

from stravo.program import Program as VexaProgram
from stravo.vexa._expressions import (
    ResultStreamSource,
    VexaArrayCell,
    VexaArrayVariable,
    VexaExpression,
    VexaScalarExpression,
    VexaVariable,
)
from stravo.vexa._scope_management.scopes_manager import _ProgramScope as VexaProgramScope

T = TypeVar("T")

Scalar = Union[T, VexaScalarExpression[T]]
ScalarOfAnyType = Union[bool, int, float, VexaScalarExpression]

__all__ = [
    "ResultStreamSource",
    "Scalar",
    "ScalarOfAnyType",
    "VexaArrayCell",
    "VexaArrayVariable",
    "VexaExpression",
    "VexaProgram",
    "VexaProgramScope",
    "VexaScalarExpression",
    "VexaVariable",
]
