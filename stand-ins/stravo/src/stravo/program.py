"""The recorded program: a tree of statements and its canonical text.

``str(program)`` gives one line per statement, blocks indented by four spaces
under a header ending in ``:``, an empty block body shown as ``pass``. The
result streams kept by ``save_all`` follow under ``stream_processing:`` when
there are any. Variables are named ``v1``, ``v2``… and result streams ``s1``,
``s2``… in declaration order, per program. For example::

    v1 = declare(int, 0)
    s1 = declare_stream()
    v2 = declare_input_stream(bool, 'flag', False)
    advance_input_stream(v2)
    if v2:
        assign(v1, (v1 + 1))
    else:
        pass
    save(v1, s1)
    stream_processing:
        s1.save_all('count')
"""

from dataclasses import dataclass, field
from typing import Optional

from stravo._text import dtype_text, value_text

INDENT = "    "


class Statement:
    """A recorded statement; blocks also hold the statements issued inside them."""

    def header(self) -> str:
        raise NotImplementedError

    def lines(self, depth: int) -> list:
        return [INDENT * depth + self.header()]


class Block(Statement):
    body: list

    def lines(self, depth: int) -> list:
        return [INDENT * depth + self.header() + ":"] + _body_lines(self.body, depth + 1)


def _body_lines(body: list, depth: int) -> list:
    if not body:
        return [INDENT * depth + "pass"]
    lines = []
    for statement in body:
        lines.extend(statement.lines(depth))
    return lines


def _call(name: str, *args) -> str:
    return name + "(" + ", ".join(args) + ")"


@dataclass(eq=False)
class Declare(Statement):
    variable: object
    dtype: type
    value: object = None

    def header(self) -> str:
        args = [dtype_text(self.dtype)]
        if self.value is not None:
            args.append(value_text(self.value))
        return f"{self.variable} = " + _call("declare", *args)


@dataclass(eq=False)
class DeclareInputStream(Statement):
    variable: object
    dtype: type
    name: str
    value: object = None

    def header(self) -> str:
        args = [dtype_text(self.dtype), value_text(self.name)]
        if self.value is not None:
            args.append(value_text(self.value))
        return f"{self.variable} = " + _call("declare_input_stream", *args)


@dataclass(eq=False)
class AdvanceInputStream(Statement):
    variable: object

    def header(self) -> str:
        return _call("advance_input_stream", str(self.variable))


@dataclass(eq=False)
class DeclareStream(Statement):
    stream: object

    def header(self) -> str:
        return f"{self.stream} = declare_stream()"


@dataclass(eq=False)
class Assign(Statement):
    target: object
    value: object

    def header(self) -> str:
        return _call("assign", str(self.target), value_text(self.value))


@dataclass(eq=False)
class Save(Statement):
    source: object
    stream: object

    def header(self) -> str:
        return _call("save", str(self.source), str(self.stream))


@dataclass(eq=False)
class Align(Statement):
    elements: tuple

    def header(self) -> str:
        return _call("align", *(value_text(element) for element in self.elements))


@dataclass(eq=False)
class If(Block):
    condition: object
    body: list = field(default_factory=list)
    else_body: Optional[list] = None

    def header(self) -> str:
        return f"if {value_text(self.condition)}"

    def lines(self, depth: int) -> list:
        lines = super().lines(depth)
        if self.else_body is not None:
            lines.append(INDENT * depth + "else:")
            lines.extend(_body_lines(self.else_body, depth + 1))
        return lines


@dataclass(eq=False)
class While(Block):
    condition: object
    body: list = field(default_factory=list)

    def header(self) -> str:
        return f"while {value_text(self.condition)}"


@dataclass(eq=False)
class For(Block):
    variable: object
    init: object
    condition: object
    update: object
    body: list = field(default_factory=list)

    def header(self) -> str:
        return (
            f"for {self.variable} = {value_text(self.init)}; "
            f"{value_text(self.condition)}; "
            f"{self.variable} = {value_text(self.update)}"
        )


@dataclass(eq=False)
class ForEach(Block):
    variable: object
    values: object
    body: list = field(default_factory=list)

    def header(self) -> str:
        return f"for_each {self.variable} in {value_text(self.values)}"


@dataclass(eq=False)
class Switch(Block):
    expression: object
    unsafe: bool
    body: list = field(default_factory=list)

    def header(self) -> str:
        return f"switch {value_text(self.expression)} unsafe={self.unsafe!r}"


@dataclass(eq=False)
class Case(Block):
    value: object
    body: list = field(default_factory=list)

    def header(self) -> str:
        return f"case {value_text(self.value)}"


@dataclass(eq=False)
class Default(Block):
    body: list = field(default_factory=list)

    def header(self) -> str:
        return "default"


@dataclass(eq=False)
class SaveAll(Statement):
    stream: object
    name: str

    def header(self) -> str:
        return f"{self.stream}.save_all({value_text(self.name)})"


class Program:
    """A recorded program: its statements and its stream-processing section."""

    def __init__(self):
        self._body = []
        self._stream_processing = []
        self._variable_count = 0
        self._stream_count = 0

    @property
    def body(self) -> tuple:
        """The top-level statements, in recording order."""
        return tuple(self._body)

    @property
    def stream_processing(self) -> tuple:
        """The ``save_all`` entries, in recording order."""
        return tuple(self._stream_processing)

    def _new_variable_name(self) -> str:
        self._variable_count += 1
        return f"v{self._variable_count}"

    def _new_stream_name(self) -> str:
        self._stream_count += 1
        return f"s{self._stream_count}"

    def lines(self) -> list:
        lines = []
        for statement in self._body:
            lines.extend(statement.lines(0))
        if self._stream_processing:
            lines.append("stream_processing:")
            for entry in self._stream_processing:
                lines.extend(entry.lines(1))
        return lines

    def __str__(self) -> str:
        return "".join(line + "\n" for line in self.lines())

    def __repr__(self) -> str:
        return f"<Program: {len(self._body)} statements>"
