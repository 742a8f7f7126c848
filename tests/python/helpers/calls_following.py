import numpy as np

from _norv import trajectory
from .calls import Call

_rng = np.random.default_rng(21)
_pts_a = np.round(_rng.normal(size=(6, 2)), 3)
_pts_b = np.round(_rng.normal(size=(5, 2)), 3)
_times_a = np.arange(6.0)
_times_b = np.array([0.0, 1.0, 1.0, 3.0, 4.0])
_X = np.round(_rng.normal(size=(7, 3)), 3)
_Y = np.round(_rng.normal(size=(7, 2)), 3)

CALLS = [
    Call("signed_turn_lag", trajectory.signed_turn_lag, (_pts_a, _pts_b, _times_a, _times_b, 1)),
    Call("sweep_signed_turn_lags", trajectory.sweep_signed_turn_lags,
         (_pts_a, _pts_b, _times_a, _times_b, 3)),
    Call("dist_dist_correlation", trajectory.dist_dist_correlation, (_X, _Y)),
]
