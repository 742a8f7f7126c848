#!/usr/bin/env bash
# Builds norv if a source changed and runs `python -m norv analyse` with the
# arguments given, e.g. ./scripts/analyse.sh --example
source "$(dirname "$0")/common.sh"
use_default_venv
exec "$VENV/bin/python" -m norv analyse "$@"
