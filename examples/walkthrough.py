"""A short analysis with norv on a small coded conversation.

Run it with ./scripts/walkthrough.sh (which builds norv first if needed).
"""
import numpy as np

from _norv import adjacency

# The data: 40 coded lines of two conversations between students of two
# groups. Each line carries some of four codes (1 = coded on that line).
codes = ["Data", "Claim", "Warrant", "Question"]
rng = np.random.default_rng(7)
n_lines = 40
conversation = np.repeat([1, 2], n_lines // 2)          # segment id of each line
speaker_group = np.tile([0, 0, 1, 1], n_lines // 4)    # group of the line's speaker
coded = (rng.random((n_lines, len(codes))) < [0.5, 0.4, 0.25, 0.3]).astype(float)
coded[:, 2] *= coded[:, 1]  # a Warrant is only ever coded with a Claim
print(f"{n_lines} coded lines, {len(codes)} codes, conversations {sorted(set(conversation.tolist()))}\n")

# --- Connections of the codebook
print("Connections of the codebook (upper triangle, column by column)")
names = adjacency.connection_names(codes)
index = adjacency.connection_indices(len(codes))
print(f"  {len(codes)} codes give {adjacency.n_connections(len(codes))} connections")
for position, (name, (i, j)) in enumerate(zip(names, index.T)):
    print(f"  {position:>2}  ({i}, {j})  {name}")
