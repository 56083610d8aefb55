class ScopeError(RuntimeError):
    """A statement or block issued where the SDK cannot take it."""
