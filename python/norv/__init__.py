"""norv: coded discourse data as networks of co-occurring codes.

The functions of the exact core ``_norv`` with argument checks that name the
argument, array-likes and pandas objects in, labelled results out, and typed
result objects. ``_norv`` itself stays importable for code that wants the core
unwrapped.
"""

__version__ = "0.1.0"

from . import adjacency, door, modeling, nesting, normalization, trajectory
from ._results import (CurveDerivatives, GroupStatsResult, LagSweepResult,
                       NestingCandidatesResult, PolyFitResult, TurnLagResult)
from .adjacency import (choose_two, code_connections, connection_indices, connection_names,
                        fold_directed_network, n_connections, network_to_vector)
from .door import ema_block, lookback_block
from .modeling import center_points, group_stats, mean_ci, outlier_ci
from .nesting import nesting_candidates
from .normalization import normalize_networks, scale_networks
from .trajectory import (dist_dist_correlation, eval_curve, eval_derivatives, fit_poly,
                         integrated_distance, lagged_distance, signed_turn_lag,
                         sweep_signed_turn_lags)

from ._networks import unit_networks
from ._readers import from_long, read_lines
from ._permutation import PermutationTestResult, permutation_test
from .analysis import ProjectionResult, compare_groups, group_trajectories, mean_networks, project
from ._dask import DaskProjection
from ._inference import NetworkComparison, compare_networks
from .datasets import EXAMPLE_COLUMNS, load_example
from ._pairwise import adjust_pvalues, omnibus_groups, pairwise_groups
from ._models import CircularTestWarning, fit_model
from ._projection import SmallUnitsWarning
from ._report import report
from .plotting import (circle_layout, plot_network, plot_network_difference, plot_points,
                       plot_space, plot_trajectories)

__all__ = [
    "__version__",
    "adjacency", "normalization", "modeling", "door", "trajectory", "nesting",
    "choose_two", "n_connections", "connection_indices", "code_connections",
    "fold_directed_network", "network_to_vector", "connection_names",
    "normalize_networks", "scale_networks",
    "center_points", "mean_ci", "outlier_ci", "group_stats",
    "lookback_block", "ema_block",
    "fit_poly", "eval_curve", "eval_derivatives", "integrated_distance", "lagged_distance",
    "signed_turn_lag", "sweep_signed_turn_lags", "dist_dist_correlation",
    "nesting_candidates",
    "GroupStatsResult", "NestingCandidatesResult", "PolyFitResult", "CurveDerivatives",
    "TurnLagResult", "LagSweepResult",
    "permutation_test", "PermutationTestResult",
    # from coded lines to compared networks
    "read_lines", "from_long", "unit_networks", "project", "ProjectionResult", "DaskProjection",
    "compare_groups", "mean_networks",
    "group_trajectories", "load_example", "EXAMPLE_COLUMNS",
    "compare_networks", "NetworkComparison",
    # k groups, covariates and nesting
    "pairwise_groups", "omnibus_groups", "adjust_pvalues", "fit_model", "CircularTestWarning",
    "SmallUnitsWarning",
    "plot_points", "plot_network", "plot_network_difference", "plot_space", "plot_trajectories",
    "circle_layout", "report",
]
