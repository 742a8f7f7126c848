import numpy as np

from _norv import adjacency, nesting, normalization
from .calls import Call

_rng = np.random.default_rng(0)
_network = _rng.normal(size=(5, 5))
_rows = _rng.normal(size=(6, 10))
_rows[2] = 0.0
_coded = (_rng.random((30, 4)) < 0.5).astype(float)

CALLS = [
    Call("code_connections", adjacency.code_connections, (np.arange(1.0, 7.0),)),
    Call("fold_directed_network", adjacency.fold_directed_network, (_network.ravel(),)),
    Call("fold_directed_network_diagonal", adjacency.fold_directed_network, (_network.ravel(),),
         {"diagonal": True}),
    Call("network_to_vector_full", adjacency.network_to_vector, (_rng.normal(size=(3, 7)),)),
    Call("network_to_vector_upper", adjacency.network_to_vector, (_network,), {"full": False}),
    Call("network_to_vector_trapezoid", adjacency.network_to_vector, (_rng.normal(size=(4, 6)),),
         {"full": False, "diagonal": True}),
    Call("normalize_networks", normalization.normalize_networks, (_rows,)),
    Call("scale_networks", normalization.scale_networks, (_rows,)),
    Call("nesting_candidates", nesting.nesting_candidates, (_coded,),
         {"threshold": 0.6, "min_rows": 2}),
]
