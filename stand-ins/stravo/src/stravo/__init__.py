"""Recording stand-in of the stravo pulse SDK.

Statements issued through :mod:`stravo.vexa` inside an open program scope are
recorded into a :class:`stravo.program.Program`, a tree of statements whose
``str()`` is a canonical indented text.
"""

from stravo import vexa
from stravo.program import Program

__version__ = "0.1.0"

__all__ = ["Program", "vexa", "__version__"]
