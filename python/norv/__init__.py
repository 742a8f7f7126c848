"""norv: coded discourse data as networks of co-occurring codes.

The functions of the exact core ``_norv`` with argument checks that name the
argument, array-likes and pandas objects in, labelled results out, and typed
result objects. ``_norv`` itself stays importable for code that wants the core
unwrapped.
"""

__version__ = "0.1.0"

__all__ = ["__version__"]

# ---- The package's own native kernels (norv._kernels) ----------------------
from ._networks import unit_networks  # noqa: E402
from ._permutation import PermutationTestResult, permutation_test  # noqa: E402

__all__ += ["permutation_test", "PermutationTestResult", "unit_networks"]
# ---- end of the package's own kernels ---------------------------------------
