"""The unit-network rule written out line by line, for tests."""
import numpy as np


def reference_unit_networks(codes, conversation_keys, unit_ids, n_units, window, *,
                            directed=False, once=None, times=None, span=None):
    """codes: lines × codes values, in reading order; conversation_keys: one
    hashable per line (a change starts a conversation); unit_ids: 0 …
    n_units − 1 per line; window: lines per window or None. Returns n_units
    × columns counts in the connection order (0,1), (0,2), (1,2), (0,3), …,
    or, directed, the ordered pairs i → j by source then target.

    once: None (every line), "unit" (0/1 per unit) or "conversation" (at
    most once per unit and conversation). times, span: a window of time
    instead of lines (earlier lines of the conversation whose time is more
    than `span` before the line's are out)."""
    n_lines, n_codes = codes.shape
    if directed:
        pairs = [(i, j) for i in range(n_codes) for j in range(n_codes) if i != j]
    else:
        pairs = [(i, j) for j in range(n_codes) for i in range(j)]
    out = np.zeros((n_units, len(pairs)), dtype=np.int64)
    counted = set()   # (unit, column, conversation) already counted
    start, conversation = 0, 0
    for line in range(n_lines):
        if line > 0 and conversation_keys[line] != conversation_keys[line - 1]:
            start, conversation = line, conversation + 1
        if times is not None:
            window_lines = [l for l in range(start, line + 1) if times[line] - times[l] < span]
        else:
            first = start if window is None else max(start, line - window + 1)
            window_lines = range(first, line + 1)
        on_line = {k for k in range(n_codes) if codes[line, k] > 0}
        in_window = {k for l in window_lines for k in range(n_codes) if codes[l, k] > 0}
        for column, (i, j) in enumerate(pairs):
            if directed:
                completes = j in on_line and i in in_window
            else:
                completes = (i in on_line and j in in_window) or (j in on_line and i in in_window)
            if not completes:
                continue
            if once == "conversation":
                if (unit_ids[line], column, conversation) in counted:
                    continue
                counted.add((unit_ids[line], column, conversation))
            out[unit_ids[line], column] += 1
    return (out > 0).astype(np.int64) if once == "unit" else out
