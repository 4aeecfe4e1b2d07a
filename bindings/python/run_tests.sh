#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Installs the Python client into a fresh virtual environment, offline, with the interpreter's own
# setuptools (no package index), and runs its tests under pytest against that installed copy.
#
#   bindings/python/run_tests.sh BUILD_DIR [PYTEST_ARGS...]
#
# The interpreter is QUELVAR_PYTHON, else the first of /usr/bin/python3 and python3 that has
# pytest (Debian's python3-pytest belongs to /usr/bin/python3). QUELVAR_LIBRARY defaults to
# BUILD_DIR/libquelvar.so, so that no other installed copy is tested by mistake.
set -euo pipefail
build=$(cd "${1:?usage: run_tests.sh BUILD_DIR [PYTEST_ARGS...]}" && pwd)
shift
here=$(cd "$(dirname "$0")" && pwd)

py=${QUELVAR_PYTHON:-}
if [ -z "$py" ]; then
  for candidate in /usr/bin/python3 python3; do
    if "$candidate" -c 'import pytest, venv, setuptools' 2>/dev/null; then
      py=$candidate
      break
    fi
  done
fi
[ -n "$py" ] || {
  echo "run_tests.sh: no python3 with pytest, venv and setuptools (Debian: python3-pytest python3-venv python3-setuptools)" >&2
  exit 1
}

venv="$build/python-venv"
rm -rf "$venv"
"$py" -m venv --system-site-packages "$venv"
# Offline: no package index, no check for a newer pip.
PIP_DISABLE_PIP_VERSION_CHECK=1 QUELVAR_BUILD_DIR="$build" "$venv/bin/pip" install --quiet --no-build-isolation --no-index "$here"

# From the tests' folder, so that the checkout's quelvar/ folder is not on the path.
cd "$here/tests"
export QUELVAR_BUILD_DIR="$build" QUELVAR_EXPECT_INSTALLED=1
export QUELVAR_LIBRARY="${QUELVAR_LIBRARY:-$build/libquelvar.so}"
exec "$venv/bin/python" -m pytest -p no:cacheprovider -ra "$@"
