"""A short analysis with norv on a small coded conversation.

Run it with ./scripts/walkthrough.sh (which builds norv first if needed).
"""
import numpy as np

from _norv import adjacency

# A codebook of four codes; each coded line marks which codes it carries.
codes = ["Data", "Claim", "Warrant", "Question"]

print("Connections of the codebook (upper triangle, column by column)")
names = adjacency.connection_names(codes)
index = adjacency.connection_indices(len(codes))
print(f"  {len(codes)} codes give {adjacency.n_connections(len(codes))} connections")
for position, (name, (i, j)) in enumerate(zip(names, index.T)):
    print(f"  {position:>2}  ({i}, {j})  {name}")
