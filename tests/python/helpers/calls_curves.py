"""Representative calls of the curve functions for the shared marshalling tests."""
import numpy as np

from _norv import trajectory
from .calls import Call

_t = np.linspace(0.0, 1.0, 9)
_points = np.column_stack([np.cos(3 * _t), _t ** 2 - _t])
_cx = np.array([0.5, -1.0, 2.0, 0.25])
_cy = np.array([1.0, 0.5])
_bx = np.array([2.0, 0.0, -1.0])
_by = np.array([-1.0, 3.0])

CALLS = [
    Call("fit_poly", trajectory.fit_poly, (_points,), {"t": _t ** 2}),
    Call("eval_curve", trajectory.eval_curve, (_cx, _cy, _t)),
    Call("eval_derivatives", trajectory.eval_derivatives, (_cx, _cy, _t)),
    Call("integrated_distance", trajectory.integrated_distance, (_cx, _cy, _bx, _by, 0.0, 2.0)),
    Call("lagged_distance", trajectory.lagged_distance, (_cx, _cy, _bx, _by, 0.3)),
]
