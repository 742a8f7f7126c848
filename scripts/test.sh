#!/usr/bin/env bash
# Runs the whole test suite: the C++ unit tests, then the Python tests under
# every CPython 3.11+ on this machine.
source "$(dirname "$0")/common.sh"
ensure_system_packages

cmake -S "$ROOT" -B "$ROOT/build/cpp" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$ROOT/build/cpp" >/dev/null
(cd "$ROOT/build/cpp" && ctest --output-on-failure -j "$(nproc)" >/dev/null) \
  || { (cd "$ROOT/build/cpp" && ctest --output-on-failure --rerun-failed); exit 1; }
echo "C++ unit tests passed"

status=0
load_pythons
while read -r minor python; do
  echo "== Python $minor ($python)"
  ensure_venv "$python" "$minor"
  (cd "$ROOT" && "$VENV/bin/python" -m pytest -q -n "$PYTEST_WORKERS" "$@") || status=1
done <<< "$PYTHONS"

# Once more without the numpy fast path (it leans on nanobind's internals),
# on the first interpreter only: the marshalling and result tests against
# nanobind's generic route. Two behaviours come only with the fast path
# (byte-swapped arguments, MemoryError while converting); their tests are
# left out of this run.
read -r minor _ <<< "$PYTHONS"
VENV="$ROOT/.venvs/py$minor"
echo "== Python $minor without the numpy fast path"
generic="$ROOT/build/generic-py$minor"
rm -rf "$generic/wheel" "$generic/site"
"$VENV/bin/python" -m pip wheel -q --no-build-isolation --no-deps -w "$generic/wheel" \
  -C build-dir="$generic/build" -C cmake.define.NORV_NUMPY_FAST_PATH=OFF "$ROOT"
"$VENV/bin/python" -m pip install -q --no-deps --target "$generic/site" "$generic"/wheel/*.whl
(cd "$ROOT" && PYTHONPATH="$generic/site" "$VENV/bin/python" -m pytest -q -n "$PYTEST_WORKERS" \
  tests/python/core/test_marshalling.py tests/python/properties/test_properties_marshalling.py \
  tests/python/core/test_pickling.py tests/python/core/test_result_export.py \
  tests/python/core/test_typing.py tests/python/core/test_memory_errors.py \
  --deselect tests/python/core/test_marshalling.py::test_other_dtypes_and_orders_are_converted \
  --deselect tests/python/core/test_memory_errors.py::test_conversion_out_of_memory_raises_memory_error) \
  || status=1
exit $status
