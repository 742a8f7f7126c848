#!/usr/bin/env bash
# Builds norv if a source changed and runs the example analysis.
source "$(dirname "$0")/common.sh"
use_default_venv
exec "$VENV/bin/python" "$ROOT/examples/walkthrough.py" "$@"
