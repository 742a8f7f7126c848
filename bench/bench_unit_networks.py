"""unit_networks: against the best vectorised numpy/pandas version of the same
rule (window presence by shifted maxima within conversations, pair products,
grouped sums)."""
import numpy as np
import pandas as pd

import norv
from _norv import adjacency
from harness import Case


def lines(n_lines, n_codes, n_conversations, n_units, seed=0):
    rng = np.random.default_rng(seed)
    codes = (rng.random((n_lines, n_codes)) < 0.15) * rng.integers(1, 4, size=(n_lines, n_codes))
    conversation = np.sort(rng.integers(0, n_conversations, size=n_lines))
    frame = pd.DataFrame(codes.astype(np.float64), columns=[f"code{k}" for k in range(n_codes)])
    frame.insert(0, "unit", rng.integers(0, n_units, size=n_lines))
    frame.insert(1, "conversation", conversation)
    return frame


def vectorised(frame, codes, window):
    """Presence on the line (C) and in the window (R, a maximum over the
    window's shifted copies within the conversation); line ℓ completes
    {i, j} when C_i R_j + C_j R_i − C_i C_j > 0; sums per unit."""
    present = frame[codes].to_numpy() > 0
    key = frame["conversation"].to_numpy()
    in_window = present.copy()
    for shift in range(1, window):
        same = np.zeros(len(key), dtype=bool)
        same[shift:] = key[shift:] == key[:-shift]
        shifted = np.zeros_like(present)
        shifted[shift:] = present[:-shift]
        in_window |= shifted & same[:, None]
    ids, uniques = pd.factorize(frame["unit"], sort=True)
    C, R = present.astype(np.int8), in_window.astype(np.int8)
    columns = []
    for j in range(len(codes)):
        for i in range(j):
            completes = (C[:, i] * R[:, j] + C[:, j] * R[:, i] - C[:, i] * C[:, j]) > 0
            columns.append(np.bincount(ids, weights=completes, minlength=len(uniques)))
    return pd.DataFrame(np.column_stack(columns).astype(np.int64),
                        index=pd.Index(uniques, name="unit"),
                        columns=adjacency.connection_names(codes))


def cases():
    for n_lines, n_codes, n_conversations, n_units in ((10_000, 5, 100, 20),
                                                        (1_000_000, 10, 10_000, 1_000)):
        frame = lines(n_lines, n_codes, n_conversations, n_units)
        codes = [c for c in frame.columns if c.startswith("code")]
        yield Case("unit_networks", f"{n_lines:,} lines x {n_codes}, w 4",
                   lambda f=frame, c=codes: norv.unit_networks(f, units="unit", conversations="conversation",
                                                               codes=c, window=4),
                   lambda f=frame, c=codes: vectorised(f, c, 4), "numpy shifted window + bincount",
                   lambda ours, peer: pd.testing.assert_frame_equal(ours, peer))
