"""SDK expressions: variables, array cells, operator results, Math and Cast.

An expression records nothing. It knows its element type (``dtype``: ``bool``,
``int`` or ``fixed``), its canonical text (fully parenthesised, built once when
the expression is made, so printing never recurses) and the program its
variables were declared in (``_owner``, or None when it names no variable).

Python's truth value of an expression is refused: an expression only has a
value when the recorded program runs.
"""

from typing import Generic, TypeVar

from stravo._text import dtype_text, value_text
from stravo.vexa._scope_management.errors import ScopeError

T = TypeVar("T")

PLAIN_SCALARS = (bool, int, float)


class fixed(float):
    """The fixed-point element type; ``fixed(x)`` is a plain fixed-point value."""

    def __repr__(self) -> str:
        return f"fixed({float.__repr__(self)})"


ELEMENT_TYPES = (bool, int, fixed)


def check_element_type(dtype) -> None:
    if not any(dtype is allowed for allowed in ELEMENT_TYPES):
        raise TypeError(f"element type must be bool, int or fixed, got {dtype!r}")


def is_plain_scalar(value) -> bool:
    return isinstance(value, PLAIN_SCALARS)


def plain_dtype(value):
    if isinstance(value, bool):
        return bool
    if isinstance(value, int):
        return int
    return fixed


def dtype_of(value):
    """Element type of a plain scalar or a scalar expression."""
    if isinstance(value, VexaScalarExpression):
        return value.dtype
    return plain_dtype(value)


def owner_of(*values):
    """The one program that the variables among ``values`` belong to, or None.

    Mixing variables of two programs in one expression or statement is a fault.
    """
    owner = None
    for value in values:
        other = getattr(value, "_owner", None)
        if other is None or other is owner:
            continue
        if owner is not None:
            raise ScopeError(
                "an expression mixes variables declared in two different programs"
            )
        owner = other
    return owner


def scoped_of(*values) -> tuple:
    """The variables and streams declared inside a block that ``values`` name, each once.

    A variable or stream declared at the top of a program has none: it can be
    named for as long as its program lasts.
    """
    found = ()
    for value in values:
        scoped = getattr(value, "_scoped", ())
        if not scoped or scoped is found:
            continue
        if not found:
            found = scoped
            continue
        found = found + tuple(item for item in scoped if not any(item is seen for seen in found))
    return found


def closed_among(*values):
    """The first variable or stream among those ``values`` name whose block has closed, or None."""
    for value in values:
        for item in getattr(value, "_scoped", ()):
            if item._frame.closed:
                return item
    return None


def _block_scope(frame):
    """What a variable or stream declared in ``frame`` remembers of it: the frame
    of a block, None for the top of the program."""
    return None if frame is None or frame.kind == "program" else frame


def check_scalar(value, role: str) -> None:
    """Refuse anything that is neither a plain number/truth value nor a scalar expression."""
    if isinstance(value, VexaScalarExpression) or is_plain_scalar(value):
        return
    raise TypeError(
        f"{role} must be a plain bool, int or float or a scalar SDK expression, "
        f"got {type(value).__name__}: {value!r}"
    )


class VexaExpression(Generic[T]):
    """Base of every SDK value that lives in the recorded program."""

    __slots__ = ()

    dtype: type
    _text: str
    _owner: object

    def is_fixed(self) -> bool:
        return self.dtype is fixed

    def __bool__(self):
        raise TypeError(
            f"the SDK expression {self._text} has no Python truth value; "
            "use it in an SDK block (if_, while_, ...) instead"
        )

    def __str__(self) -> str:
        return self._text

    def __repr__(self) -> str:
        return self._text

    __hash__ = object.__hash__


def _binary(op: str, lhs, rhs):
    """Build ``(lhs op rhs)``; None when the other operand is not a scalar."""
    for operand in (lhs, rhs):
        if not (isinstance(operand, VexaScalarExpression) or is_plain_scalar(operand)):
            return None
    left, right = dtype_of(lhs), dtype_of(rhs)
    if op in _COMPARISONS:
        dtype = bool
    elif op in _BITWISE:
        if fixed in (left, right):
            raise TypeError(f"operator {op} does not take fixed-point operands")
        dtype = bool if left is bool and right is bool else int
    elif op in _SHIFTS:
        if fixed in (left, right):
            raise TypeError(f"operator {op} does not take fixed-point operands")
        dtype = int
    else:
        dtype = fixed if fixed in (left, right) else int
    text = f"({value_text(lhs)} {op} {value_text(rhs)})"
    return _Operation(dtype, text, owner_of(lhs, rhs), op, (lhs, rhs))


_COMPARISONS = frozenset({"==", "!=", "<", "<=", ">", ">="})
_BITWISE = frozenset({"&", "|", "^"})
_SHIFTS = frozenset({"<<", ">>"})


def _operator(op, reflected=False):
    def method(self, other):
        lhs, rhs = (other, self) if reflected else (self, other)
        result = _binary(op, lhs, rhs)
        return NotImplemented if result is None else result

    method.__name__ = f"{'reflected' if reflected else 'forward'} {op}"
    return method


def _forward(op):
    return _operator(op)


def _reflected(op):
    return _operator(op, reflected=True)


def _comparison(op):
    # No fallback for == and !=: Python would quietly compare identities.
    def method(self, other):
        result = _binary(op, self, other)
        if result is None:
            raise TypeError(
                f"cannot compare the SDK expression {self._text} with "
                f"{type(other).__name__}: {other!r}"
            )
        return result

    method.__name__ = f"compare {op}"
    return method


class VexaScalarExpression(VexaExpression[T]):
    """A scalar SDK expression. Operators build new expressions."""

    __slots__ = ()

    __add__, __radd__ = _forward("+"), _reflected("+")
    __sub__, __rsub__ = _forward("-"), _reflected("-")
    __mul__, __rmul__ = _forward("*"), _reflected("*")
    __truediv__, __rtruediv__ = _forward("/"), _reflected("/")
    __lshift__, __rlshift__ = _forward("<<"), _reflected("<<")
    __rshift__, __rrshift__ = _forward(">>"), _reflected(">>")
    __and__, __rand__ = _forward("&"), _reflected("&")
    __or__, __ror__ = _forward("|"), _reflected("|")
    __xor__, __rxor__ = _forward("^"), _reflected("^")
    __lt__ = _comparison("<")
    __le__ = _comparison("<=")
    __gt__ = _comparison(">")
    __ge__ = _comparison(">=")
    __eq__ = _comparison("==")
    __ne__ = _comparison("!=")
    __hash__ = object.__hash__

    def __neg__(self):
        dtype = int if self.dtype is bool else self.dtype
        return _Operation(dtype, f"(-{self._text})", self._owner, "-", (self,))

    def __invert__(self):
        """Logical negation of a truth expression, bitwise complement of an integer."""
        if self.dtype is fixed:
            raise TypeError("operator ~ does not take a fixed-point operand")
        return _Operation(self.dtype, f"(~{self._text})", self._owner, "~", (self,))


class _Operation(VexaScalarExpression[T]):
    """Result of an operator or of a Math or Cast function."""

    __slots__ = ("dtype", "_text", "_owner", "_scoped", "op", "operands")

    def __init__(self, dtype, text, owner, op, operands):
        self.dtype = dtype
        self._text = text
        self._owner = owner
        self._scoped = scoped_of(*operands)
        self.op = op
        self.operands = operands


class VexaVariable(VexaScalarExpression[T]):
    """A declared scalar variable."""

    __slots__ = ("dtype", "_text", "_owner", "_frame", "_scoped", "name", "input_stream")

    def __init__(self, name: str, dtype, owner, input_stream=None, frame=None):
        self.dtype = dtype
        self._text = name
        self._owner = owner
        self._frame = _block_scope(frame)
        self._scoped = () if self._frame is None else (self,)
        self.name = name
        self.input_stream = input_stream


class VexaArrayCell(VexaScalarExpression[T]):
    """One cell of an array variable, at a plain or SDK integer index."""

    __slots__ = ("dtype", "_text", "_owner", "_scoped", "array", "index")

    def __init__(self, array: "VexaArrayVariable", index):
        self.dtype = array.dtype
        self._text = f"{array.name}[{value_text(index)}]"
        self._owner = owner_of(array, index)
        self._scoped = scoped_of(array, index)
        self.array = array
        self.index = index


class VexaArrayVariable(VexaExpression[T]):
    """A declared one-dimensional array. Index it to get a cell."""

    __slots__ = ("dtype", "_text", "_owner", "_frame", "_scoped", "name", "size", "input_stream")

    def __init__(self, name: str, dtype, size: int, owner, input_stream=None, frame=None):
        self.dtype = dtype
        self._text = name
        self._owner = owner
        self._frame = _block_scope(frame)
        self._scoped = () if self._frame is None else (self,)
        self.name = name
        self.size = size
        self.input_stream = input_stream

    def __getitem__(self, index) -> VexaArrayCell:
        if isinstance(index, VexaScalarExpression):
            if index.dtype is not int:
                raise TypeError(
                    f"index of {self.name} must be an integer expression, "
                    f"got a {dtype_text(index.dtype)} expression {index}"
                )
        elif isinstance(index, int) and not isinstance(index, bool):
            if not 0 <= index < self.size:
                raise IndexError(
                    f"index {index} is out of range for {self.name} of size {self.size}"
                )
        else:
            raise TypeError(
                f"index of {self.name} must be an int or an integer SDK expression, "
                f"got {type(index).__name__}: {index!r}"
            )
        return VexaArrayCell(self, index)

    def __iter__(self):
        raise TypeError(
            f"the SDK array {self.name} cannot be iterated in Python; use for_each_"
        )


class ResultStreamSource:
    """A result stream: ``save`` writes into it, ``save_all`` keeps its values."""

    __slots__ = ("name", "_owner", "_frame", "_scoped")

    def __init__(self, name: str, owner, frame=None):
        self.name = name
        self._owner = owner
        self._frame = _block_scope(frame)
        self._scoped = () if self._frame is None else (self,)

    def save_all(self, name: str) -> None:
        from stravo.vexa._statements import record_save_all

        record_save_all(self, name)

    def __str__(self) -> str:
        return self.name

    __repr__ = __str__


def _function(family: str, name: str, dtype, argument_count: int = 1):
    def function(*args):
        if len(args) != argument_count:
            raise TypeError(
                f"{family}.{name} takes {argument_count} argument(s), got {len(args)}"
            )
        for arg in args:
            check_scalar(arg, f"the argument of {family}.{name}")
        text = f"{family}.{name}(" + ", ".join(value_text(a) for a in args) + ")"
        return _Operation(dtype, text, owner_of(*args), f"{family}.{name}", args)

    function.__name__ = name
    function.__qualname__ = f"{family}.{name}"
    return staticmethod(function)


class Math:
    """Math functions; each takes one plain number or scalar expression."""

    sqrt = _function("Math", "sqrt", fixed)
    exp = _function("Math", "exp", fixed)
    ln = _function("Math", "ln", fixed)
    sin = _function("Math", "sin", fixed)
    cos = _function("Math", "cos", fixed)
    atan = _function("Math", "atan", fixed)


class Cast:
    """Conversions of a plain number or scalar expression to another element type."""

    to_int = _function("Cast", "to_int", int)
    to_fixed = _function("Cast", "to_fixed", fixed)
    to_bool = _function("Cast", "to_bool", bool)
