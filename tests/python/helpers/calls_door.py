import numpy as np

from _norv import door
from .calls import Call

_block = np.array([[1.0, 0.0, 2.0], [np.nan, 3.0, 1.0], [4.0, 1.0, 0.0], [2.0, 2.0, np.nan]])

CALLS = [
    Call("lookback_block", door.lookback_block, (_block,),
         {"lookback_size": 3, "aggregate_mean": True, "weighting_linear": True,
          "segment_ids": [0, 0, 1, 1]}),
    Call("ema_block", door.ema_block, (_block,), {"alpha": 0.3, "segment_ids": [0, 0, 1, 1]}),
]
