#!/usr/bin/env bash
# Builds norv if needed and runs the example analysis.
source "$(dirname "$0")/common.sh"
ensure_system_packages
read -r minor python < <(find_pythons)
ensure_venv "$python" "$minor"
exec "$VENV/bin/python" "$ROOT/examples/walkthrough.py" "$@"
