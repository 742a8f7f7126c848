#!/usr/bin/env bash
# Builds the documentation site with Sphinx, every warning an error.
#
#   ./scripts/docs.sh          # HTML in build/docs/html (index.html)
#
# The pipeline page shows the figures of the example analysis, run here
# first into docs/_generated/figures; the API reference is generated from
# what the installed package exports.
source "$(dirname "$0")/common.sh"
use_default_venv
install_requirements "$VENV" dependency-groups.docs

figures="$ROOT/docs/_generated/figures"
rm -rf "$figures"
mkdir -p "$(dirname "$figures")"
(cd "$ROOT" && MPLBACKEND=Agg "$VENV/bin/python" -m norv analyse --example --out "$figures" >/dev/null)

out="$ROOT/build/docs/html"
"$VENV/bin/python" -m sphinx -W --keep-going -q -b html "$ROOT/docs" "$out" \
  -d "$ROOT/build/docs/doctrees"
echo "documentation in $out/index.html"
