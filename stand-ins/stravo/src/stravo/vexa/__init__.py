"""The VEXA language: declarations, statements, blocks and expressions.

Every statement and block records into the program scope that is open when it
is issued (``with vexa.program(): ...``); with none open it raises ``ScopeError``.
"""

from stravo.vexa._expressions import (
    Cast,
    Math,
    ResultStreamSource,
    VexaArrayCell,
    VexaArrayVariable,
    VexaExpression,
    VexaScalarExpression,
    VexaVariable,
    fixed,
)
from stravo.vexa._scope_management.errors import ScopeError
from stravo.vexa._scope_management.scopes_manager import _ProgramScope, program
from stravo.vexa._statements import (
    advance_input_stream,
    align,
    assign,
    case_,
    declare,
    declare_input_stream,
    declare_stream,
    default_,
    else_,
    for_,
    for_each_,
    if_,
    save,
    stream_processing,
    switch_,
    while_,
)

__all__ = [
    "Cast",
    "Math",
    "ResultStreamSource",
    "ScopeError",
    "VexaArrayCell",
    "VexaArrayVariable",
    "VexaExpression",
    "VexaScalarExpression",
    "VexaVariable",
    "advance_input_stream",
    "align",
    "assign",
    "case_",
    "declare",
    "declare_input_stream",
    "declare_stream",
    "default_",
    "else_",
    "fixed",
    "for_",
    "for_each_",
    "if_",
    "program",
    "save",
    "stream_processing",
    "switch_",
    "while_",
]
