import numpy as np

from _norv import modeling
from .calls import Call

_rng = np.random.default_rng(11)
_points = _rng.normal(size=(9, 3))
_other = _rng.normal(1.0, 2.0, size=(6, 3))

CALLS = [
    Call("center_points", modeling.center_points, (_points,)),
    Call("mean_ci", modeling.mean_ci, (_points,), {"conf_level": 0.9}),
    Call("outlier_ci", modeling.outlier_ci, (_points,), {"iqr_factor": 2.0}),
    Call("group_stats", modeling.group_stats, (_points, _other)),
]
