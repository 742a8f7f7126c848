#!/usr/bin/env bash
# Times every norv function against its numpy/scipy/pandas peer; arguments
# pick bench files by name (adjacency, modeling, ...).
source "$(dirname "$0")/common.sh"
ensure_system_packages
read -r minor python < <(find_pythons)
ensure_venv "$python" "$minor"
exec "$VENV/bin/python" "$ROOT/bench/run.py" "$@"
