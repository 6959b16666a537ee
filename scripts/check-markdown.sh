#!/usr/bin/env bash
# Lints the repository's Markdown: every *.md that git tracks, or that is new and not ignored (so
# nothing under node_modules/, build*/ or .local/). Fails on a fence that is never closed, on a link
# or image to a file or heading that does not exist, and on the few other faults named in
# scripts/markdown/.markdownlint-cli2.jsonc. Offline: the linter is installed by
# scripts/install-deps.sh into scripts/markdown/node_modules/ at the versions its lockfile pins.
# With arguments, lints those files instead.
set -euo pipefail
cd "$(dirname "$0")/.."

lint=scripts/markdown/node_modules/.bin/markdownlint-cli2
[[ -x $lint ]] || scripts/install-deps.sh

if (($# > 0)); then
  files=("$@")
else
  files=()
  while IFS= read -r -d '' file; do
    [[ -f $file ]] && files+=("$file")  # a tracked file deleted in the work tree is not checked
  done < <(git ls-files -z --cached --others --exclude-standard -- '*.md')
fi
((${#files[@]} > 0)) || { echo "check-markdown: no Markdown files found" >&2; exit 1; }

# ":" makes each name a literal path, not a glob.
exec "$lint" --config scripts/markdown/.markdownlint-cli2.jsonc "${files[@]/#/:}"
