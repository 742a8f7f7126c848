#!/usr/bin/env bash
# Builds the documentation site with Sphinx, every warning an error.
#
#   ./scripts/docs.sh          # HTML in build/docs/html (index.html)
#
# The pipeline page shows the figures of the example analysis, run here
# first into docs/_generated/figures; the API reference is generated from
# what the installed package exports.
source "$(dirname "$0")/common.sh"
ensure_system_packages
read -r minor python < <(find_pythons)
ensure_venv "$python" "$minor"

stamp="$VENV/.docs-$(sha1sum < "$ROOT/pyproject.toml" | cut -c1-12)"
if [ ! -e "$stamp" ]; then
  pyproject_list dependency-groups.docs | xargs "$VENV/bin/python" -m pip install -q
  touch "$stamp"
fi

figures="$ROOT/docs/_generated/figures"
if "$VENV/bin/python" -c 'import importlib.util, sys
sys.exit(importlib.util.find_spec("norv.__main__") is None)'; then
  rm -rf "$figures"
  mkdir -p "$figures"
  (cd "$ROOT" && MPLBACKEND=Agg "$VENV/bin/python" -m norv analyse --example --out "$figures" >/dev/null)
else
  echo "notice: norv has no example analysis (python -m norv analyse) yet; the pipeline page is built without its figures"
fi

out="$ROOT/build/docs/html"
"$VENV/bin/python" -m sphinx -W --keep-going -q -b html "$ROOT/docs" "$out" \
  -d "$ROOT/build/docs/doctrees"
echo "documentation in $out/index.html"
