#!/usr/bin/env bash
# Proves that the repaired wheels stand alone: for every CPython 3.11+ here,
# installs the matching wheel from dist/ into a fresh virtual environment and
# runs the Python suite against it while the system's BLAS, LAPACK, OpenBLAS,
# Armadillo and Fortran runtime are hidden from the process (empty folders
# and /dev/null mounted over them in a private mount namespace), after
# checking that the OpenBLAS the extension loads is the one inside the wheel.
#
#   ./scripts/test-wheel.sh            # builds the wheels first (scripts/wheel.sh)
#   ./scripts/test-wheel.sh -k door    # extra arguments go to pytest
#
# Hiding needs root (unshare --mount). Without it the run is skipped with a
# notice, unless NORV_REQUIRE_WHEEL_TEST=1 (as in CI), which makes it fail.
source "$(dirname "$0")/common.sh"

if ! unshare --mount true 2>/dev/null; then
  msg="wheel test needs a private mount namespace (unshare --mount, as root) to hide the system libraries"
  if [ "${NORV_REQUIRE_WHEEL_TEST:-0}" = 1 ]; then echo "error: $msg" >&2; exit 1; fi
  echo "skipped: $msg"
  exit 0
fi

"$ROOT/scripts/wheel.sh"

load_pythons
version=$(project_info version)
arch=$(gcc -dumpmachine)
# Folders go first: symlinks into them then dangle and need no mount.
HIDE_DIRS=(/usr/lib/$arch/openblas-serial /usr/lib/$arch/openblas-pthread
           /usr/lib/$arch/openblas-openmp /usr/lib/$arch/blas /usr/lib/$arch/lapack
           /usr/lib/$arch/atlas /usr/include/armadillo_bits /usr/include/$arch/openblas-serial
           /usr/include/$arch/openblas-pthread /usr/include/$arch/openblas-openmp)
HIDE_FILES=(/usr/lib/$arch/libopenblas* /usr/lib/$arch/libblas* /usr/lib/$arch/liblapack*
            /usr/lib/$arch/libarmadillo* /usr/lib/$arch/libgfortran* /usr/include/armadillo)
EMPTY="$ROOT/build/wheel-test/empty"

status=0
while read -r minor python; do
  tag="cp${minor/./}"
  if [ "${minor#3.}" -ge 12 ]; then pattern="norv-$version-cp312-abi3-manylinux*.whl"
  else pattern="norv-$version-$tag-$tag-manylinux*.whl"; fi
  wheel=$(ls "$ROOT"/dist/$pattern 2>/dev/null | head -1)
  [ -n "$wheel" ] || { echo "no wheel $pattern in dist/" >&2; status=1; continue; }
  echo "== Python $minor: $(basename "$wheel")"
  env="$ROOT/build/wheel-test/py$minor"
  rm -rf "$env"
  "$python" -m venv "$env"
  "$env/bin/python" -m pip install -q --upgrade pip
  "$env/bin/python" -m pip install -q "$wheel"
  # The dependencies of the development environments, so the same tests run
  # (nanobind: one test builds a second extension of its own with it).
  { project_info list project.optional-dependencies.test project.optional-dependencies.plot
    project_info list build-system.requires | grep '^nanobind'; } | xargs "$env/bin/python" -m pip install -q
  mkdir -p "$EMPTY"
  # Runs from the tests' folder: nothing of the source tree is importable
  # there, so the suite sees only what the wheel installed.
  unshare --mount bash -euo pipefail -s "$env/bin/python" "$@" <<EOF || status=1
mount --make-rprivate /
for d in ${HIDE_DIRS[*]}; do
  if [ -d "\$d" ] && ! [ -L "\$d" ]; then mount --bind "$EMPTY" "\$d"; fi
done
for f in ${HIDE_FILES[*]}; do
  if [ -f "\$f" ] && ! [ -L "\$f" ]; then mount --bind /dev/null "\$f"; fi
done
python="\$1"; shift
cd "$ROOT/tests/python"
"\$python" "$ROOT/scripts/check_wheel_install.py"
"\$python" -m pytest -q -n "$PYTEST_WORKERS" -p no:cacheprovider --rootdir "$ROOT" -c "$ROOT/pyproject.toml" \\
  "$ROOT/tests/python" "\$@"
EOF
done <<< "$PYTHONS"
exit $status
