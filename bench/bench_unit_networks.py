"""unit_networks: against the best vectorised numpy/scipy.sparse version of the
same rule a user would write (window presence by shifted maxima within
conversations, each pair's completions as a lines × pairs block, a sparse
units × lines indicator times that block, in chunks of lines so that memory
stays bounded)."""
import warnings

import numpy as np
import pandas as pd
from scipy import sparse

import norv
from harness import Case


def lines(n_lines, n_codes, seed=0, students_per_team=5, lines_per_team=1000):
    """A table shaped like real exports: units named by a condition and a
    student (text), conversations by a team and a session, codes as 0/1
    integers with 15 % of cells coded."""
    rng = np.random.default_rng(seed)
    codes = [f"code{k}" for k in range(n_codes)]
    frame = pd.DataFrame((rng.random((n_lines, n_codes)) < 0.15).astype(np.int64), columns=codes)
    team = np.arange(n_lines) // lines_per_team
    frame.insert(0, "condition", np.where(team % 2 == 0, "coached", "control"))
    student = team * students_per_team + rng.integers(0, students_per_team, n_lines)
    frame.insert(1, "student", np.char.add("s", student.astype(str)))
    frame.insert(2, "team", team)
    frame.insert(3, "session", (np.arange(n_lines) // (lines_per_team // 4)) % 4)
    return frame, codes


UNITS, CONVERSATIONS = ["condition", "student"], ["team", "session"]


def sparse_peer(frame, codes, window, chunk=1 << 16):
    """numpy and scipy.sparse: line ℓ completes {i, j} when
    C_i R_j or C_j R_i (C: present on ℓ, R: present in ℓ's window)."""
    present = frame[codes].to_numpy() > 0
    conversation = frame.groupby(CONVERSATIONS, sort=False).ngroup().to_numpy()
    units = frame.groupby(UNITS, sort=True)
    unit = units.ngroup().to_numpy()
    n_units = units.ngroups
    in_window = present.copy()
    for shift in range(1, window):
        same = np.zeros(len(conversation), dtype=bool)
        same[shift:] = conversation[shift:] == conversation[:-shift]
        shifted = np.zeros_like(present)
        shifted[shift:] = present[:-shift]
        in_window |= shifted & same[:, None]
    first, second = np.triu_indices(len(codes), 1)
    order = np.lexsort((first, second))              # the connection order (0,1), (0,2), (1,2), …
    first, second = first[order], second[order]
    counts = np.zeros((n_units, len(first)), dtype=np.int64)
    for begin in range(0, len(unit), chunk):
        rows = slice(begin, begin + chunk)
        c, r = present[rows], in_window[rows]
        completes = (c[:, first] & r[:, second]) | (c[:, second] & r[:, first])
        indicator = sparse.csr_matrix(
            (np.ones(len(completes), dtype=np.int64), (unit[rows], np.arange(len(completes)))),
            shape=(n_units, len(completes)))
        counts += indicator @ completes.astype(np.int64)
    index = units.size().index
    return pd.DataFrame(counts, index=index, columns=norv.connection_names(codes))


def sparse_directed_peer(frame, codes, window, chunk=1 << 16):
    """The same for ordered pairs: line ℓ counts i → j when C_j R_i."""
    present = frame[codes].to_numpy() > 0
    conversation = frame.groupby(CONVERSATIONS, sort=False).ngroup().to_numpy()
    units = frame.groupby(UNITS, sort=True)
    unit, n_units = units.ngroup().to_numpy(), units.ngroups
    in_window = present.copy()
    for shift in range(1, window):
        same = np.zeros(len(conversation), dtype=bool)
        same[shift:] = conversation[shift:] == conversation[:-shift]
        shifted = np.zeros_like(present)
        shifted[shift:] = present[:-shift]
        in_window |= shifted & same[:, None]
    source, target = np.nonzero(~np.eye(len(codes), dtype=bool))
    counts = np.zeros((n_units, len(source)), dtype=np.int64)
    for begin in range(0, len(unit), chunk):
        rows = slice(begin, begin + chunk)
        completes = present[rows][:, target] & in_window[rows][:, source]
        indicator = sparse.csr_matrix(
            (np.ones(len(completes), dtype=np.int64), (unit[rows], np.arange(len(completes)))),
            shape=(n_units, len(completes)))
        counts += indicator @ completes.astype(np.int64)
    return pd.DataFrame(counts, index=units.size().index,
                        columns=[f"{codes[i]} -> {codes[j]}" for i, j in zip(source, target)])


def shuffled(frame, seed=1):
    """The table in another row order, with each line's turn in its conversation."""
    turn = frame.groupby(CONVERSATIONS, sort=False).cumcount()
    return frame.assign(turn=turn.to_numpy()).sample(frac=1.0, random_state=seed)


def order_cases():
    for n_lines in (100_000, 1_000_000):
        frame, codes = lines(n_lines, 10)
        mixed = shuffled(frame)
        kw = dict(units=UNITS, conversations=CONVERSATIONS, codes=codes, window=4)
        yield Case("unit_networks(order=)", f"{n_lines:,} lines x 10, shuffled",
                   lambda f=mixed, kw=kw: norv.unit_networks(f, order="turn", **kw),
                   lambda f=frame, kw=kw: norv.unit_networks(f, **kw),
                   "the same call on rows in order",
                   lambda ours, peer: pd.testing.assert_frame_equal(ours, peer))
        yield Case("unit_networks(order=)", f"{n_lines:,} lines x 10, shuffled",
                   lambda f=mixed, kw=kw: norv.unit_networks(f, order="turn", **kw),
                   lambda f=mixed, kw=kw: norv.unit_networks(
                       f.sort_values([*CONVERSATIONS, "turn"], kind="stable"), **kw),
                   "pandas sort_values, then unit_networks",
                   lambda ours, peer: pd.testing.assert_frame_equal(ours, peer))
    frame, codes = lines(1_000_000, 10)
    yield Case("unit_networks(directed=)", "1,000,000 lines x 10, w 4",
               lambda f=frame, c=codes: norv.unit_networks(
                   f, units=UNITS, conversations=CONVERSATIONS, codes=c, window=4, directed=True),
               lambda f=frame, c=codes: sparse_directed_peer(f, c, 4),
               "numpy window + scipy.sparse sums",
               lambda ours, peer: pd.testing.assert_frame_equal(ours, peer, check_names=False,
                                                                check_index_type=False))


def cases():
    warnings.simplefilter("ignore", UserWarning)
    for n_lines, n_codes in ((100_000, 5), (100_000, 10), (100_000, 40), (1_000_000, 5),
                             (1_000_000, 10), (1_000_000, 40), (10_000_000, 5), (10_000_000, 10)):
        frame, codes = lines(n_lines, n_codes)
        yield Case("unit_networks", f"{n_lines:,} lines x {n_codes}, w 4",
                   lambda f=frame, c=codes: norv.unit_networks(
                       f, units=UNITS, conversations=CONVERSATIONS, codes=c, window=4),
                   lambda f=frame, c=codes: sparse_peer(f, c, 4),
                   "numpy window + scipy.sparse sums",
                   lambda ours, peer: pd.testing.assert_frame_equal(ours, peer, check_names=False,
                                                                    check_index_type=False))
    yield from order_cases()
