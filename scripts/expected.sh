#!/usr/bin/env bash
# Regenerates the expected dev assembly (tests/expected/dev) from a run in the tests' own
# environment and shows what changed, for review: the diff of every file, new files included.
# Builds into build/ (configure it once with scripts/test.sh or the README's daily loop).
set -euo pipefail
cd "$(dirname "$0")/.."

cmake -S . -B build -DQUENZEL_TESTS=ON >/dev/null
cmake --build build --target regenerate_expected -j"$(nproc)" >/dev/null
build/regenerate_expected
git --no-pager diff -- tests/expected/dev
# New files, shown whole, without touching the index.
git ls-files --others --exclude-standard -z -- tests/expected/dev |
  while IFS= read -r -d '' file; do git --no-pager diff --no-index -- /dev/null "$file" || true; done
