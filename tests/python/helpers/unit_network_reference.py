"""The unit-network rule written out line by line, for tests."""
import itertools

import numpy as np


def reference_unit_networks(codes, conversation_keys, unit_ids, n_units, window):
    """codes: lines × codes values; conversation_keys: one hashable per line
    (a change starts a conversation); unit_ids: 0 … n_units − 1 per line;
    window: lines per window or None. Returns n_units × connections counts
    in the connection order (0,1), (0,2), (1,2), (0,3), …"""
    n_lines, n_codes = codes.shape
    pairs = [(i, j) for j in range(n_codes) for i in range(j)]
    out = np.zeros((n_units, len(pairs)), dtype=np.int64)
    start = 0
    for line in range(n_lines):
        if line > 0 and conversation_keys[line] != conversation_keys[line - 1]:
            start = line
        first = start if window is None else max(start, line - window + 1)
        on_line = {k for k in range(n_codes) if codes[line, k] > 0}
        in_window = {k for l in range(first, line + 1) for k in range(n_codes) if codes[l, k] > 0}
        for position, (i, j) in enumerate(pairs):
            if (i in on_line and j in in_window) or (j in on_line and i in in_window):
                out[unit_ids[line], position] += 1
    return out
