#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# The project can be shipped: LICENSE holds the Apache License 2.0, and every source file (C, C++,
# Python, shell, CMake and the configured templates) names it with an SPDX line among its first
# three lines.
#
#   spdx_test.sh SOURCE_DIR
set -euo pipefail
source=${1:?usage: spdx_test.sh SOURCE_DIR}
cd "$source"
grep -q 'Apache License' LICENSE 2>/dev/null && grep -q 'Version 2.0, January 2004' LICENSE ||
  { echo "FAIL: LICENSE is missing or not the Apache License 2.0"; exit 1; }
if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
  list() { git ls-files; }
else
  # Without git (an unpacked archive): every file but build trees and what tools generate.
  list() {
    find . \( -name .git -o -name 'build*' -o -name '*.egg-info' -o -name __pycache__ -o -name python-venv \) -prune \
      -o -type f -print | sed 's|^\./||'
  }
fi
missing=()
count=0
while IFS= read -r f; do
  case "$f" in fuzz/corpus/*) continue ;; esac
  [ -f "$f" ] || continue
  count=$((count + 1))
  head -3 "$f" | grep -q 'SPDX-License-Identifier: Apache-2.0' || missing+=("$f")
done < <(list | grep -E '\.(c|h|cpp|hpp|py|sh|cmake|in|toml)$|(^|/)CMakeLists\.txt$|^\.ci/run$')
if [ ${#missing[@]} -gt 0 ]; then
  echo "FAIL: ${#missing[@]} source files lack '// SPDX-License-Identifier: Apache-2.0' (or '#' for scripts):"
  printf '  %s\n' "${missing[@]}"
  exit 1
fi
echo "licence: LICENSE is Apache-2.0; all $count source files carry the SPDX line"
