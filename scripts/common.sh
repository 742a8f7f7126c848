# Shared setup for the developer commands: system packages, one virtual
# environment per Python, and a build of the extension only when a source
# changed. Sourced, not run. Stages are announced on stderr, one line each.
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
# python3-dev and python3-venv serve when the only Python is Debian's own.
SYSTEM_PACKAGES=(g++ cmake ninja-build ccache python3-dev python3-venv
                 libarmadillo-dev libopenblas-serial-dev libgtest-dev chromium chromium-driver)

# The computation library compiles alike for every Python, wheel and test
# build: ccache keeps the objects in build/ccache, so each further build
# compiles only its bindings. CMake reads the launcher when it configures a
# new build folder.
use_compiler_cache() {
  command -v ccache >/dev/null 2>&1 || return 0
  export CMAKE_CXX_COMPILER_LAUNCHER=ccache CMAKE_C_COMPILER_LAUNCHER=ccache
  export CCACHE_DIR="${CCACHE_DIR:-$ROOT/build/ccache}" CCACHE_BASEDIR="$ROOT" CCACHE_NOHASHDIR=1
  # The C++ tests' build names the compiler as the extension's build does
  # (Python's own, g++ here), or no object is shared between them.
  export CXX="${CXX:-g++}"
}
use_compiler_cache

stage() { echo "norv: $*" >&2; }

ensure_system_packages() {
  local missing=()
  for pkg in "${SYSTEM_PACKAGES[@]}"; do
    dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "install ok installed" \
      || missing+=("$pkg")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  stage "installing Debian packages: ${missing[*]}"
  local sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq "${missing[@]}" >/dev/null
  use_compiler_cache
}

# Every CPython 3.11 or newer on this machine, one per minor version, the
# default python3 first: lines "3.11 /usr/bin/python3.11".
find_pythons() {
  local candidates=(python3)
  local v
  for v in 11 12 13 14 15; do candidates+=("python3.$v"); done
  if command -v pyenv >/dev/null 2>&1; then
    candidates+=("$(pyenv root)"/versions/*/bin/python3)
  fi
  local seen=" " py minor
  for py in "${candidates[@]}"; do
    minor=$("$py" "$ROOT/scripts/project_info.py" python-minor 2>/dev/null) || continue
    [ -n "$minor" ] || continue
    case "$seen" in *" $minor "*) continue ;; esac
    seen="$seen$minor "
    echo "$minor $(command -v "$py" || echo "$py")"
  done
}

# load_pythons: PYTHONS holds find_pythons' lines (searched once per command:
# the search starts every interpreter here).
PYTHONS=""
load_pythons() {
  [ -n "$PYTHONS" ] || PYTHONS=$(find_pythons)
  [ -n "$PYTHONS" ] || { echo "no CPython 3.11 or newer found" >&2; exit 1; }
}

# project_info list KEY... | version: pyproject.toml's lists and norv's
# version, read by scripts/project_info.py with the first Python found.
project_info() {
  load_pythons
  local python
  read -r _ python <<< "$PYTHONS"
  "$python" "$ROOT/scripts/project_info.py" "$@"
}

# install_requirements <venv> KEY...: installs into <venv> what pyproject.toml
# lists under the keys, once for each version of pyproject.toml (a stamp in
# the environment).
install_requirements() {
  local venv="$1"; shift
  local stamp
  stamp="$venv/.requirements-$( { printf '%s\n' "$@"; cat "$ROOT/pyproject.toml"; } \
    | sha1sum | cut -c1-12)"
  [ -e "$stamp" ] && return 0
  stage "installing into ${venv#"$ROOT"/} what pyproject.toml lists in $*"
  project_info list "$@" | xargs "$venv/bin/python" -m pip install -q
  touch "$stamp"
}

# source_fingerprint [OPTION...]: one hash over the content of every file the
# installed package is built from, and the build options given.
source_fingerprint() {
  { printf '%s\n' "$@"
    (cd "$ROOT" && find CMakeLists.txt pyproject.toml src python \
       \( -name __pycache__ -o -name '*.egg-info' \) -prune -o -type f -print0 \
       | LC_ALL=C sort -z | xargs -0 sha1sum); } | sha1sum | cut -c1-16
}

# norv_is_current <venv> [OPTION...]: whether <venv>'s norv was built from the
# sources as they are now, with these options.
norv_is_current() {
  local venv="$1"; shift
  [ -x "$venv/bin/python" ] && [ -e "$venv/.norv-build" ] \
    && [ "$(cat "$venv/.norv-build")" = "$(source_fingerprint "$@")" ]
}

# The build's output (stdin) reduced to its progress, on stdout:
# scikit-build-core's stages (its "***" lines) and ninja's "[n/m] ..."
# steps, these rewritten in place when stderr is a terminal.
build_progress() {
  local tty=0
  [ -t 2 ] && tty=1
  awk -v tty=$tty '
    /^ *\*\*\* / && !/metadata_wheel/ {
      if (open) { printf "\n"; open = 0 }
      sub(/^ *\*\*\* /, ""); print "  " $0; fflush(); next }
    match($0, /\[[0-9]+\/[0-9]+\] /) {
      step = substr(substr($0, RSTART), 1, 76)
      if (tty) { printf "\r\033[K  %s", step; open = 1 } else print "  " step
      fflush()
    }
    END { if (open) printf "\n" }'
}

# install_norv <venv> [OPTION...]: builds and installs norv into <venv>
# (incrementally, reusing build/) unless it is current; the options go to
# pip. On failure the end of the build's log is shown.
install_norv() {
  local venv="$1"; shift
  norv_is_current "$venv" "$@" && return 0
  local log="$venv/norv-build.log"
  if [ -e "$venv/.norv-build" ]; then
    stage "rebuilding norv into ${venv#"$ROOT"/}, what changed (log in ${log#"$ROOT"/})"
  else
    stage "building norv into ${venv#"$ROOT"/} (the first build takes about a minute; log in ${log#"$ROOT"/})"
  fi
  if ! "$venv/bin/python" -m pip install -v --no-build-isolation --no-deps "$@" "$ROOT" 2>&1 \
      | tee "$log" | build_progress >&2; then
    tail -n 40 "$log" >&2
    echo "norv: the build failed; the whole log is in $log" >&2
    exit 1
  fi
  source_fingerprint "$@" > "$venv/.norv-build"
}

# ensure_venv <python> <minor>: creates .venvs/py<minor> with norv's
# dependencies, its test and plot extras and its build requirements (for
# builds without isolation, incremental in build/), and installs norv.
ensure_venv() {
  local python="$1" minor="$2"
  VENV="$ROOT/.venvs/py$minor"
  if [ ! -x "$VENV/bin/python" ]; then
    stage "creating the environment .venvs/py$minor ($python)"
    "$python" -m venv "$VENV"
    "$VENV/bin/python" -m pip install -q --upgrade pip
  fi
  install_requirements "$VENV" build-system.requires project.dependencies \
    project.optional-dependencies.test project.optional-dependencies.plot
  install_norv "$VENV"
}

# use_default_venv: VENV is the environment of the first Python, with norv
# current. When nothing changed since the last call this costs a hash of
# the sources (no search for Pythons, no package check, no pip).
use_default_venv() {
  local default="$ROOT/.venvs/default"
  if [ -L "$default" ] && norv_is_current "$(readlink -f "$default")"; then
    VENV="$(readlink -f "$default")"
    return 0
  fi
  ensure_system_packages
  load_pythons
  local minor python
  read -r minor python <<< "$PYTHONS"
  ensure_venv "$python" "$minor"
  ln -sfn "py$minor" "$default"
}

# PYTEST_WORKERS: how many processes pytest-xdist spreads the Python suite
# over: one per core, at most 4 (each holds its own interpreter, and under
# the sanitizers about a gigabyte). NORV_TEST_WORKERS overrides; 0 runs the
# suite in this process.
PYTEST_WORKERS="${NORV_TEST_WORKERS:-$(( $(nproc) < 4 ? $(nproc) : 4 ))}"
