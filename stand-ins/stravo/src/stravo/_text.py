"""Canonical text of plain values, shared by expressions and statements."""


def dtype_text(dtype) -> str:
    return dtype.__name__


def value_text(value) -> str:
    """Text of a plain value, a list of them, a name, or an SDK object."""
    if isinstance(value, bool):
        return repr(bool(value))
    if isinstance(value, int):
        return repr(int(value))
    if isinstance(value, float):
        return repr(float(value))
    if isinstance(value, str):
        return repr(str(value))
    if isinstance(value, (list, tuple)):
        return "[" + ", ".join(value_text(item) for item in value) + "]"
    return str(value)
