#!/usr/bin/env bash
# Times every norv function against its numpy/scipy/pandas peer; arguments
# pick groups by name (adjacency, modeling, ...); --json FILE keeps the
# table; --help explains the columns.
source "$(dirname "$0")/common.sh"
for arg in "$@"; do
  case "$arg" in
    -h|--help) exec python3 "$ROOT/bench/run.py" --help ;;  # no build needed
  esac
done
use_default_venv
# The peers of the benchmarks (scikit-learn) and their one-thread limit.
install_requirements "$VENV" project.optional-dependencies.bench
exec "$VENV/bin/python" "$ROOT/bench/run.py" "$@"
