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

from calls import all_calls, assert_same_result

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
