# Shared setup for the developer commands: system packages, one virtual
# environment per Python, and an incremental build of the extension.
# Sourced, not run.
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
# python3-dev and python3-venv serve when the only Python is Debian's own.
SYSTEM_PACKAGES=(g++ cmake ninja-build python3-dev python3-venv
                 libarmadillo-dev libopenblas-serial-dev libgtest-dev chromium chromium-driver)

ensure_system_packages() {
  local missing=()
  for pkg in "${SYSTEM_PACKAGES[@]}"; do
    dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "install ok installed" \
      || missing+=("$pkg")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  echo "installing Debian packages: ${missing[*]}"
  local sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq "${missing[@]}" >/dev/null
}

# Every CPython 3.11 or newer on this machine, one per minor version, the
# default python3 first.
find_pythons() {
  local candidates=(python3)
  local v
  for v in 11 12 13 14 15; do candidates+=("python3.$v"); done
  if command -v pyenv >/dev/null 2>&1; then
    candidates+=("$(pyenv root)"/versions/*/bin/python3)
  fi
  local seen=" " py minor
  for py in "${candidates[@]}"; do
    minor=$("$py" -c 'import sys, venv, ensurepip; v = sys.version_info
print(f"{v[0]}.{v[1]}" if v >= (3, 11) and sys.implementation.name == "cpython" else "")' \
      2>/dev/null) || continue
    [ -n "$minor" ] || continue
    case "$seen" in *" $minor "*) continue ;; esac
    seen="$seen$minor "
    echo "$minor $(command -v "$py" || echo "$py")"
  done
}

# pyproject_list <dotted.key>: the entries of a list in pyproject.toml, one a
# line, e.g. build-system.requires or dependency-groups.docs; read with the
# first Python found, so that file stays the one place requirements live.
pyproject_list() {
  local python
  read -r _ python < <(find_pythons)
  "$python" - "$ROOT/pyproject.toml" "$1" <<'EOF'
import sys, tomllib
value = tomllib.load(open(sys.argv[1], "rb"))
for key in sys.argv[2].split("."):
    value = value[key]
print(*value, sep="\n")
EOF
}

# ensure_venv <python> <minor>: creates .venvs/py<minor>, installs the
# extension with its test dependencies, rebuilding incrementally.
ensure_venv() {
  local python="$1" minor="$2"
  VENV="$ROOT/.venvs/py$minor"
  if [ ! -x "$VENV/bin/python" ]; then
    "$python" -m venv "$VENV"
  fi
  local stamp="$VENV/.deps-$(cat "$ROOT/pyproject.toml" | sha1sum | cut -c1-12)"
  if [ ! -e "$stamp" ]; then
    "$VENV/bin/python" -m pip install -q --upgrade pip
    # The [build-system] requirements of pyproject.toml, for builds without
    # isolation (incremental, reusing build/).
    pyproject_list build-system.requires | xargs "$VENV/bin/python" -m pip install -q
    "$VENV/bin/python" -m pip install -q --no-build-isolation "$ROOT[test,plot]"
    touch "$stamp"
  else
    "$VENV/bin/python" -m pip install -q --no-build-isolation --no-deps "$ROOT"
  fi
}
