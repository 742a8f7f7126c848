"""norv: coded discourse data as networks of co-occurring codes.

The functions of the exact core ``_norv`` with argument checks that name the
argument, array-likes and pandas objects in, labelled results out, and typed
result objects. ``_norv`` itself stays importable for code that wants the core
unwrapped.
"""

__version__ = "0.1.0"

__all__ = ["__version__"]
