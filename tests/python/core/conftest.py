"""Tests of the core extension `_norv` alone: each routine against an
independent computation, argument conversion, result ownership, pickling,
leaks, memory errors, interrupts and threads."""
