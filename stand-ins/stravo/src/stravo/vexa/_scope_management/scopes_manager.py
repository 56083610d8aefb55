"""The open program scope and its stack of open blocks.

There is one manager per interpreter, ``scopes_manager``. A program scope is
open from its ``__enter__`` to its ``__exit__``; ``scopes_manager.is_inside_scope()``
(or the module function ``is_inside_scope()``) tells whether one is open right
now, that is whether a statement issued now would be recorded.
"""

from stravo.program import Program
from stravo.vexa._scope_management.errors import ScopeError


class Frame:
    """One block: where the statements issued inside it go while it is open.

    ``closed`` turns true when the block is left; what was declared inside it
    can be named no more.
    """

    __slots__ = ("kind", "body", "node", "closed")

    def __init__(self, kind: str, body: list, node=None):
        self.kind = kind
        self.body = body
        self.node = node
        self.closed = False


class ScopesManager:
    def __init__(self):
        self._scope = None
        self._frames = []

    @property
    def program_scope(self):
        """The open program scope, or None."""
        return self._scope

    def is_inside_scope(self) -> bool:
        """True while a program scope is open, so that statements are recorded."""
        return self._scope is not None

    def current_program(self, what: str) -> Program:
        if self._scope is None:
            raise ScopeError(f"{what} needs an open program scope (with vexa.program(): ...)")
        return self._scope._program

    def current_frame(self, what: str) -> Frame:
        self.current_program(what)
        return self._frames[-1]

    def is_block_open(self, kind: str) -> bool:
        return any(frame.kind == kind for frame in self._frames)

    def push(self, frame: Frame) -> None:
        self._frames.append(frame)

    def pop(self, frame: Frame, failing: bool) -> None:
        if frame not in self._frames:
            if failing:
                return
            raise ScopeError(f"the {frame.kind} block being left is not open")
        if self._frames[-1] is not frame and not failing:
            raise ScopeError(
                f"the {frame.kind} block is left while an inner "
                f"{self._frames[-1].kind} block is still open"
            )
        while True:
            left = self._frames.pop()
            left.closed = True
            if left is frame:
                break

    def open_scope(self, scope: "_ProgramScope") -> None:
        if self._scope is scope:
            raise ScopeError("this program scope is already open")
        if self._scope is not None:
            raise ScopeError("another program scope is already open; scopes do not nest")
        self._scope = scope
        self._frames = [Frame("program", scope._program._body)]

    def close_scope(self, scope: "_ProgramScope", failing: bool) -> None:
        if self._scope is not scope:
            raise ScopeError("leaving a program scope that is not open")
        left_open = [frame.kind for frame in self._frames[1:]]
        for frame in self._frames[1:]:
            frame.closed = True
        self._scope = None
        self._frames = []
        if left_open and not failing:
            raise ScopeError(f"program scope left with blocks still open: {left_open}")


scopes_manager = ScopesManager()


def is_inside_scope() -> bool:
    """True while a program scope is open."""
    return scopes_manager.is_inside_scope()


class _ProgramScope:
    """What ``vexa.program()`` returns.

    Records only while entered. Every entry appends to the same program,
    ``_program``. Leaving never swallows an error.
    """

    def __init__(self):
        self._program = Program()

    def __enter__(self) -> Program:
        scopes_manager.open_scope(self)
        return self._program

    def __exit__(self, exc_type, exc, traceback) -> bool:
        scopes_manager.close_scope(self, failing=exc_type is not None)
        return False

    def __repr__(self) -> str:
        state = "open" if scopes_manager.program_scope is self else "closed"
        return f"<program scope, {state}, {len(self._program.body)} statements>"


def program() -> _ProgramScope:
    """A new program scope; nothing is recorded until it is entered."""
    return _ProgramScope()
