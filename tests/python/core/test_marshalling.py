"""Argument conversion and result ownership, for every array-taking function."""
import numpy as np
import pytest

from helpers.calls import all_calls, assert_same_result, result_arrays
from helpers.readonly import read_only_variants

CALLS = all_calls()


def array_positions(call):
    return [i for i, a in enumerate(call.args) if isinstance(a, np.ndarray)]


def with_arg(call, position, value):
    args = list(call.args)
    args[position] = value
    return tuple(args)


@pytest.mark.parametrize("call", CALLS, ids=repr)
def test_read_only_inputs_are_accepted(call):
    expected = call()
    for position in array_positions(call):
        for label, frozen in read_only_variants(call.args[position]):
            assert_same_result(call(*with_arg(call, position, frozen)), expected), label


class Subclass(np.ndarray):
    pass


@pytest.mark.parametrize("call", CALLS, ids=repr)
def test_other_dtypes_and_orders_are_converted(call):
    # Plain float64 C-ordered arrays are read in place, everything else is
    # imported through nanobind (byte-swapped ones after a copy into native
    # order, as big-endian files give them): every route, the same result.
    expected = call()
    for position in array_positions(call):
        a = call.args[position]
        variants = [np.asfortranarray(a), a.astype(a.dtype.newbyteorder()), a.view(Subclass)]
        if a.ndim == 2:
            doubled = np.repeat(a, 2, axis=1)
            variants.append(doubled[:, ::2])  # strided view
        if np.array_equal(a, a.astype(np.float32), equal_nan=True):
            variants += [a.astype(np.float32), a.astype(">f4")]
        for variant in variants:
            assert_same_result(call(*with_arg(call, position, variant)), expected)


@pytest.mark.parametrize("call", CALLS, ids=repr)
def test_wrong_dimensionality_and_dtype_raise_type_error(call):
    for position in array_positions(call):
        a = call.args[position]
        wrong_dims = a[..., None] if a.ndim == 2 else a[:, None]
        for bad in (wrong_dims, a.astype(complex), a.tolist(), None):
            with pytest.raises(TypeError):
                call(*with_arg(call, position, bad))


@pytest.mark.parametrize("call", CALLS, ids=repr)
def test_inputs_untouched_and_results_owned(call):
    inputs = [a.copy() for a in call.args if isinstance(a, np.ndarray)]
    first = call()
    for before, after in zip(inputs, [a for a in call.args if isinstance(a, np.ndarray)]):
        np.testing.assert_array_equal(before, after)
    first_arrays = result_arrays(first)
    snapshot = [a.copy() for a in first_arrays]
    second = call()
    for a in result_arrays(second):
        if a.ndim:
            assert a.flags.c_contiguous and a.flags.writeable
        for b in first_arrays:
            assert not np.shares_memory(a, b)
        for b in call.args:
            if isinstance(b, np.ndarray):
                assert not np.shares_memory(a, b)
    for a in result_arrays(second):
        if a.size:
            a.flat[0] = 12345.0 if a.dtype.kind == "f" else 7
    for kept, copy in zip(first_arrays, snapshot):
        np.testing.assert_array_equal(kept, copy)
