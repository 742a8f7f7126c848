"""norv: coded discourse data as networks of co-occurring codes.

The functions of the exact core ``_norv`` with argument checks that name the
argument, array-likes and pandas objects in, labelled results out, and typed
result objects. ``_norv`` itself stays importable for code that wants the core
unwrapped.
"""

__version__ = "0.1.0"

__all__ = ["__version__"]

# --- The package's own kernels and the analysis pipeline
from ._networks import unit_networks  # noqa: E402
from ._permutation import PermutationTestResult, permutation_test  # noqa: E402
from .analysis import (  # noqa: E402
    ProjectionResult, compare_groups, group_trajectories, mean_networks, project)
from .datasets import EXAMPLE_COLUMNS, load_example  # noqa: E402
from .plotting import (  # noqa: E402
    circle_layout, plot_network, plot_network_difference, plot_points, plot_trajectories)

__all__ += ["unit_networks", "permutation_test", "PermutationTestResult",
            "ProjectionResult", "project", "compare_groups",
            "group_trajectories", "mean_networks", "EXAMPLE_COLUMNS", "load_example",
            "circle_layout", "plot_network", "plot_network_difference", "plot_points",
            "plot_trajectories"]
