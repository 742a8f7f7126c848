"""Node positions by plain least squares, for the figures' tests until a
projection carries its own: the centroid of each unit's network (the
weighted mean of its connections' midpoints) is linear in the node
positions, and the nodes are chosen to bring the centroids to the points."""
import numpy as np
import pandas as pd

import norv


def fitted_nodes(result, networks):
    codes = list(dict.fromkeys(part for name in networks.columns for part in name.split(" & ")))
    pairs = norv.connection_indices(len(codes))
    w = norv.normalize_networks(networks.to_numpy(dtype=float))
    design = np.zeros((len(w), len(codes)))
    for k in range(w.shape[1]):
        design[:, pairs[0, k]] += w[:, k] / 2
        design[:, pairs[1, k]] += w[:, k] / 2
    totals = w.sum(axis=1)
    keep = totals > 0
    nodes = np.linalg.lstsq(design[keep] / totals[keep, None],
                            np.asarray(result.points)[keep], rcond=None)[0]
    return pd.DataFrame(nodes, index=codes, columns=list(result.axis_names))


def with_nodes(result, networks):
    """The projection with node positions: its own where it fits them."""
    if getattr(result, "nodes", None) is None:
        result.__dict__["nodes"] = fitted_nodes(result, networks)
    return result
