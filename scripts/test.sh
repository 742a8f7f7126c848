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
pythons=$(find_pythons)
[ -n "$pythons" ] || { echo "no CPython 3.11 or newer found" >&2; exit 1; }
while read -r minor python; do
  echo "== Python $minor ($python)"
  ensure_venv "$python" "$minor"
  (cd "$ROOT" && "$VENV/bin/python" -m pytest -q "$@") || status=1
done <<< "$pythons"
exit $status
