"""Tests of the package's functions in front of the core: checked arguments,
labels in and out, nan_policy, result objects, the public API and its types."""
