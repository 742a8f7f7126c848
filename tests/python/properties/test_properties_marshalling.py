"""Array arguments whose data do not start on an 8-byte boundary, as numpy
hands them out for buffers received over a network or read from a packed
file (np.frombuffer at an odd offset, dask and pickle-5 frames): every
function gives the same result as for an aligned copy. On x86 a misaligned
load happens to work, so the sanitizer run (scripts/sanitize.sh) is where a
wrong assumption about alignment shows up."""
import numpy as np
import pytest
from hypothesis import given
from hypothesis import strategies as st

from helpers.calls import all_calls, assert_same_result

CALLS = all_calls()


def misaligned(a, offset, writeable):
    a = np.ascontiguousarray(a, dtype=np.float64)
    raw = bytearray(a.nbytes + offset) if writeable else None
    if raw is None:
        out = np.frombuffer(bytes(offset) + a.tobytes(), dtype=np.float64, count=a.size,
                            offset=offset)
    else:
        raw[offset:] = a.tobytes()
        out = np.frombuffer(raw, dtype=np.float64, count=a.size, offset=offset)
    out = out.reshape(a.shape)
    assert not out.flags.aligned
    return out


@pytest.mark.parametrize("call", CALLS, ids=repr)
@given(offset=st.integers(1, 7), writeable=st.booleans(), data=st.data())
def test_misaligned_inputs_give_the_aligned_result(call, offset, writeable, data):
    positions = [i for i, a in enumerate(call.args) if isinstance(a, np.ndarray) and a.size]
    if not positions:
        pytest.skip("no non-empty array argument")
    chosen = data.draw(st.sets(st.sampled_from(positions), min_size=1))
    args = tuple(misaligned(a, offset, writeable) if i in chosen else a
                 for i, a in enumerate(call.args))
    assert_same_result(call(*args), call())


# Objects that must not convert to a parameter of each kind (the kind is read
# off the valid argument). bool is strict, ints must fit 32 bits, floats do
# not come from strings, sequences are not strings, sets or iterators.
def bad_values(valid):
    if isinstance(valid, np.ndarray):
        return [None, valid.tolist(), valid.astype(complex), valid[..., None],
                valid.astype(object), valid.astype(str), np.float64(1.0),
                np.zeros(()), valid.astype(">c16"), "array"]
    if isinstance(valid, bool):
        return [0, 1, None, 1.0, "True", np.bool_(True), [True]]
    if isinstance(valid, int):
        return [1.5, 4.0, "3", None, 2**31, -(2**31) - 1, [1], 1j, np.float64(2.0)]
    if isinstance(valid, float):
        return ["0.5", None, 1j, 10**400, [0.5], b"1"]
    if isinstance(valid, str):
        return [None, b"raw", 3, ["raw"]]
    if isinstance(valid, list):
        return ["ab", b"ab", None, {1, 2}, iter([1]), [1.5], [2**31], [None]]
    return []


def parameters(call):
    return [("arg", i, a) for i, a in enumerate(call.args)] + \
           [("kw", k, v) for k, v in call.kwargs.items() if v is not None]


@pytest.mark.parametrize("call", CALLS, ids=repr)
@given(data=st.data())
def test_arguments_that_do_not_convert_raise_type_error(call, data):
    where, key, valid = data.draw(st.sampled_from(parameters(call)))
    candidates = bad_values(valid)
    if key == "t" and call.function.__name__ == "fit_poly":
        candidates.remove(None)  # the one array parameter that takes None
    if not candidates:
        pytest.skip(f"no bad values for {type(valid).__name__}")
    bad = data.draw(st.sampled_from(candidates))
    args, kwargs = list(call.args), dict(call.kwargs)
    if where == "arg":
        args[key] = bad
    else:
        kwargs[key] = bad
    with pytest.raises(TypeError):
        call.function(*args, **kwargs)
