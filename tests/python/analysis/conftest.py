"""Tests of the analysis built on the package's functions: unit networks,
the permutation test, projection and group comparison, the figures, the
command and the examples."""
