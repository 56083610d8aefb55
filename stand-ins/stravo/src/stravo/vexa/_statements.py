"""Statements and blocks. Each records into the open program at the current block.

Arguments are checked when the function is called; where a statement may stand
is checked when it is recorded (for a block: when it is entered).
"""

from stravo import program as nodes
from stravo.vexa._expressions import (
    ResultStreamSource,
    VexaArrayCell,
    VexaArrayVariable,
    VexaScalarExpression,
    VexaVariable,
    check_element_type,
    check_scalar,
    closed_among,
    fixed,
    is_plain_scalar,
    owner_of,
    plain_dtype,
)
from stravo.vexa._scope_management.errors import ScopeError
from stravo.vexa._scope_management.scopes_manager import Frame, scopes_manager

# Blocks whose body holds only blocks of one kind, or entries of one kind.
_SWITCH = "switch_"
_STREAM_PROCESSING = "stream_processing"


def _place(what: str, *values):
    """The open program and the frame that the statement ``what`` goes into.

    Refuses a statement with no scope open, one that names variables or streams
    of another program or of a block that has closed, and one placed directly
    in a switch_ or in stream_processing.
    """
    frame = scopes_manager.current_frame(what)
    program = scopes_manager.program_scope._program
    _check_names(what, program, values)
    if frame.kind == _SWITCH:
        raise ScopeError(f"{what} cannot stand directly in a switch_ block; open case_ or default_")
    if frame.kind == _STREAM_PROCESSING:
        raise ScopeError(f"{what} cannot stand inside stream_processing; only save_all can")
    return program, frame


def _check_names(what: str, program, values) -> None:
    """Refuses ``values`` that name a variable or stream of another program, or
    one declared in a block that has closed."""
    if owner_of(*values) not in (None, program):
        raise ScopeError(f"{what} uses a variable or stream declared in another program")
    stale = closed_among(*values)
    if stale is not None:
        raise ScopeError(
            f"{what} names {stale}, declared in a block that has closed ({stale._frame.kind})"
        )


def _check_initial_value(dtype, value) -> None:
    items = value if isinstance(value, list) else [value]
    for item in items:
        if not is_plain_scalar(item):
            raise TypeError(
                f"initial value must be plain (or a list of plain values), "
                f"got {type(item).__name__}: {item!r}"
            )
        if dtype is fixed:
            ok = not isinstance(item, bool)
        else:
            ok = plain_dtype(item) is dtype
        if not ok:
            raise TypeError(f"initial value {item!r} does not fit element type {dtype.__name__}")


def _normalised(dtype, value):
    if dtype is not fixed or value is None:
        return value
    if isinstance(value, list):
        return [fixed(item) for item in value]
    return fixed(value)


def _new_variable(program, frame, dtype, value, input_stream=None):
    name = program._new_variable_name()
    if isinstance(value, list):
        return VexaArrayVariable(name, dtype, len(value), program, input_stream, frame)
    return VexaVariable(name, dtype, program, input_stream, frame)


def declare(dtype, value=None):
    """Declare a variable; a list as ``value`` declares an array of its length."""
    check_element_type(dtype)
    if value is not None:
        _check_initial_value(dtype, value)
    program, frame = _place("declare")
    value = _normalised(dtype, value)
    variable = _new_variable(program, frame, dtype, value)
    frame.body.append(nodes.Declare(variable, dtype, value))
    return variable


def declare_input_stream(dtype, name, value=None):
    """Declare a variable fed from the input stream ``name``."""
    check_element_type(dtype)
    if not isinstance(name, str):
        raise TypeError(f"input stream name must be text, got {type(name).__name__}: {name!r}")
    if value is not None:
        _check_initial_value(dtype, value)
    program, frame = _place("declare_input_stream")
    value = _normalised(dtype, value)
    variable = _new_variable(program, frame, dtype, value, input_stream=name)
    frame.body.append(nodes.DeclareInputStream(variable, dtype, name, value))
    return variable


def advance_input_stream(variable) -> None:
    """Load the next value of its input stream into ``variable``."""
    if not isinstance(variable, (VexaVariable, VexaArrayVariable)) or variable.input_stream is None:
        raise TypeError(f"advance_input_stream needs a variable fed from an input stream, got {variable!r}")
    _, frame = _place("advance_input_stream", variable)
    frame.body.append(nodes.AdvanceInputStream(variable))


def declare_stream() -> ResultStreamSource:
    """Declare a result stream."""
    program, frame = _place("declare_stream")
    stream = ResultStreamSource(program._new_stream_name(), program, frame)
    frame.body.append(nodes.DeclareStream(stream))
    return stream


def _check_assignable(target, role: str) -> None:
    if not isinstance(target, (VexaVariable, VexaArrayCell)):
        raise TypeError(f"{role} must be a scalar variable or an array cell, got {target!r}")


def assign(target, value) -> None:
    """Assign a plain value or a scalar expression to a variable or an array cell."""
    _check_assignable(target, "assignment target")
    check_scalar(value, "assigned value")
    _, frame = _place("assign", target, value)
    frame.body.append(nodes.Assign(target, value))


def save(source, stream) -> None:
    """Save the value of a variable or an array cell into a result stream."""
    _check_assignable(source, "saved value")
    if not isinstance(stream, ResultStreamSource):
        raise TypeError(f"save needs a result stream from declare_stream(), got {stream!r}")
    _, frame = _place("save", source, stream)
    frame.body.append(nodes.Save(source, stream))


def align(*elements) -> None:
    """Align the timelines of the named control elements."""
    for element in elements:
        if not isinstance(element, str):
            raise TypeError(f"align takes element names, got {type(element).__name__}: {element!r}")
    _, frame = _place("align")
    frame.body.append(nodes.Align(elements))


def record_save_all(stream: ResultStreamSource, name) -> None:
    if not isinstance(name, str):
        raise TypeError(f"save_all needs a result name as text, got {type(name).__name__}: {name!r}")
    frame = scopes_manager.current_frame("save_all")
    program = scopes_manager.program_scope._program
    if frame.kind != _STREAM_PROCESSING:
        raise ScopeError("save_all can only be issued inside stream_processing")
    if stream._owner is not program:
        raise ScopeError("save_all on a result stream declared in another program")
    _check_names("save_all", program, (stream,))
    program._stream_processing.append(nodes.SaveAll(stream, name))


class _Block:
    """A block of statements, entered with ``with``. Never swallows an error."""

    what = ""

    def __init__(self, *values):
        self._values = values
        self._frame = None

    def _open(self) -> Frame:
        """Record the block's node and return the frame its statements go into."""
        _, frame = _place(self.what, *self._values)
        node = self._node()
        frame.body.append(node)
        return Frame(self.what, node.body, node)

    def _node(self):
        raise NotImplementedError

    def __enter__(self):
        if self._frame is not None:
            raise ScopeError(f"this {self.what} block was already entered")
        self._frame = self._open()
        scopes_manager.push(self._frame)
        return None

    def __exit__(self, exc_type, exc, traceback) -> bool:
        scopes_manager.pop(self._frame, failing=exc_type is not None)
        return False


def _check_condition(condition, block: str) -> None:
    if isinstance(condition, VexaScalarExpression):
        if condition.dtype is bool:
            return
    elif isinstance(condition, bool):
        return
    raise TypeError(f"{block} needs a truth condition (a bool or a bool SDK expression), got {condition!r}")


class _If(_Block):
    what = "if_"

    def __init__(self, condition):
        _check_condition(condition, self.what)
        super().__init__(condition)

    def _node(self):
        return nodes.If(self._values[0])


class _Else(_Block):
    what = "else_"

    def _open(self) -> Frame:
        _, frame = _place(self.what)
        previous = frame.body[-1] if frame.body else None
        if not isinstance(previous, nodes.If) or previous.else_body is not None:
            raise ScopeError("else_ must come directly after an if_ block")
        previous.else_body = []
        return Frame(self.what, previous.else_body, previous)


class _While(_Block):
    what = "while_"

    def __init__(self, condition):
        _check_condition(condition, self.what)
        super().__init__(condition)

    def _node(self):
        return nodes.While(self._values[0])


class _For(_Block):
    what = "for_"

    def __init__(self, variable, init, condition, update):
        if not isinstance(variable, VexaVariable):
            raise TypeError(f"for_ needs a declared scalar variable as its index, got {variable!r}")
        check_scalar(init, "for_ initial value")
        _check_condition(condition, self.what)
        check_scalar(update, "for_ update")
        super().__init__(variable, init, condition, update)

    def _node(self):
        return nodes.For(*self._values)


class _ForEach(_Block):
    what = "for_each_"

    def __init__(self, variable, values):
        if not isinstance(variable, VexaVariable):
            raise TypeError(f"for_each_ needs a declared scalar variable, got {variable!r}")
        if isinstance(values, (list, tuple)):
            for value in values:
                if not is_plain_scalar(value):
                    raise TypeError(f"for_each_ takes plain values in a list, got {value!r}")
            values = list(values)
        elif not isinstance(values, VexaArrayVariable):
            raise TypeError(f"for_each_ iterates a list of plain values or an SDK array, got {values!r}")
        super().__init__(variable, values)

    def _node(self):
        return nodes.ForEach(*self._values)


class _Switch(_Block):
    what = _SWITCH

    def __init__(self, expression, unsafe=False):
        check_scalar(expression, "switch_ expression")
        if not isinstance(unsafe, bool):
            raise TypeError(f"switch_ takes unsafe as a bool, got {unsafe!r}")
        super().__init__(expression, unsafe)

    def _node(self):
        return nodes.Switch(*self._values)


class _SwitchArm(_Block):
    """case_ and default_: only directly inside a switch_, default_ last."""

    def _open(self) -> Frame:
        frame = scopes_manager.current_frame(self.what)
        program = scopes_manager.program_scope._program
        if frame.kind != _SWITCH:
            raise ScopeError(f"{self.what} can only stand directly inside a switch_ block")
        _check_names(self.what, program, self._values)
        if any(isinstance(arm, nodes.Default) for arm in frame.body):
            raise ScopeError(f"{self.what} after default_: default_ must be the last arm of a switch_")
        node = self._node()
        frame.body.append(node)
        return Frame(self.what, node.body, node)


class _Case(_SwitchArm):
    what = "case_"

    def __init__(self, value):
        check_scalar(value, "case_ value")
        super().__init__(value)

    def _node(self):
        return nodes.Case(self._values[0])


class _Default(_SwitchArm):
    what = "default_"

    def _node(self):
        return nodes.Default()


class _StreamProcessing(_Block):
    what = _STREAM_PROCESSING

    def _open(self) -> Frame:
        program = scopes_manager.current_program(self.what)
        if scopes_manager.is_block_open(self.what):
            raise ScopeError("stream_processing blocks do not nest")
        return Frame(self.what, program._stream_processing)


def if_(condition) -> _If:
    return _If(condition)


def else_() -> _Else:
    return _Else()


def while_(condition) -> _While:
    return _While(condition)


def for_(variable, init, condition, update) -> _For:
    return _For(variable, init, condition, update)


def for_each_(variable, values) -> _ForEach:
    return _ForEach(variable, values)


def switch_(expression, unsafe=False) -> _Switch:
    return _Switch(expression, unsafe)


def case_(value) -> _Case:
    return _Case(value)


def default_() -> _Default:
    return _Default()


def stream_processing() -> _StreamProcessing:
    return _StreamProcessing()
