#!/usr/bin/env bash
# Builds the computation library, its C++ tests and the extension with
# AddressSanitizer and UndefinedBehaviorSanitizer, then runs the C++ tests
# and the whole Python suite under them. Any sanitizer finding fails the run.
#
#   ./scripts/sanitize.sh               # C++ tests, then every Python test
#   ./scripts/sanitize.sh -k door       # extra arguments go to pytest
#   HYPOTHESIS_PROFILE=thorough ./scripts/sanitize.sh tests/python/properties/test_properties_door.py
#
# The long differential run (every function against its numpy/scipy oracle,
# 5,000 examples per test, well over 10^5 calls; not part of CI):
#
#   HYPOTHESIS_PROFILE=long ./scripts/sanitize.sh tests/python/properties/test_differential.py
#
# Builds go to build/asan-cpp and build/asan-ext, the Python environment to
# .venvs/asan; both are reused, so a second run only rebuilds what changed.
source "$(dirname "$0")/common.sh"
ensure_system_packages

started=$SECONDS
BUILD_TYPE=RelWithDebInfo   # -O2 -g: realistic code paths, readable stacks
ASAN_LIB="$(gcc -print-file-name=libasan.so)"
UBSAN_LIB="$(gcc -print-file-name=libubsan.so)"
[ -e "$ASAN_LIB" ] || { echo "libasan.so not found (gcc -print-file-name)" >&2; exit 1; }

# new[] of an absurd size must throw bad_alloc (MemoryError), not abort.
COMMON_ASAN="allocator_may_return_null=1:halt_on_error=1:abort_on_error=0:strict_string_checks=1:check_initialization_order=1:detect_stack_use_after_return=1"
# Armadillo's accessors (at, colptr, col, transposes) bind a reference to
# mem[0] of a matrix with no elements, a null pointer, even when nothing is
# then read: e.g. X.col(0) of a 0×3 matrix. Only that check is silenced and
# only inside Armadillo's headers; a real read there is still a crash that
# ASan reports.
SUPPRESSIONS="$ROOT/build/asan-ubsan.supp"
mkdir -p "$ROOT/build"
echo 'null:/armadillo_bits/' > "$SUPPRESSIONS"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1:suppressions=$SUPPRESSIONS"

echo "== C++ unit tests (ASan + UBSan, leak checking on)"
cmake -S "$ROOT" -B "$ROOT/build/asan-cpp" -G Ninja -DCMAKE_BUILD_TYPE=$BUILD_TYPE \
  -DNORV_SANITIZE=ON >/dev/null
cmake --build "$ROOT/build/asan-cpp" >/dev/null
ASAN_OPTIONS="$COMMON_ASAN:detect_leaks=1" "$ROOT/build/asan-cpp/norv_cpp_tests" \
  --gtest_brief=1

echo "== Python suite (ASan + UBSan preloaded into the interpreter)"
VENV="$ROOT/.venvs/asan"
if [ ! -x "$VENV/bin/python" ]; then
  load_pythons
  read -r _ python <<< "$PYTHONS"
  "$python" -m venv "$VENV"
fi
install_requirements "$VENV" build-system.requires project.dependencies \
  project.optional-dependencies.test
# nanobind's stub generator imports the sanitized module at build time; it
# preloads the runtimes itself.
install_norv "$VENV" -C build-dir="$ROOT/build/asan-ext" -C cmake.build-type=$BUILD_TYPE \
  -C cmake.define.NORV_SANITIZE=ON

# The interpreter keeps memory until exit by design, so leak checking is
# off here; test_leaks.py checks reference counts and nanobind's own
# instance accounting instead. PYTHONMALLOC=malloc hands every Python
# allocation to ASan, so overruns into Python objects are caught too.
# --capture=sys leaves file descriptor 2 alone: a report ends the process,
# and pytest would otherwise take it down with its captured output.
status=0
(cd "$ROOT" && \
  LD_PRELOAD="$ASAN_LIB $UBSAN_LIB" ASAN_OPTIONS="$COMMON_ASAN:detect_leaks=0" \
  PYTHONMALLOC=malloc "$VENV/bin/python" -m pytest -q -n "$PYTEST_WORKERS" -p no:cacheprovider \
    --capture=sys "$@") \
  || status=$?
[ $status -eq 0 ] || echo "Python suite failed; add -v to see which test was running" >&2

echo "sanitizer run took $((SECONDS - started)) s"
exit $status
