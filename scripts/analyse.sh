#!/usr/bin/env bash
# Builds norv if needed and runs `python -m norv analyse` with the arguments
# given, e.g. ./scripts/analyse.sh --example
source "$(dirname "$0")/common.sh"
ensure_system_packages
read -r minor python < <(find_pythons)
ensure_venv "$python" "$minor"
exec "$VENV/bin/python" -m norv analyse "$@"
