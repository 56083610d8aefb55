"""Which program scope is open, and where the next statement goes."""
