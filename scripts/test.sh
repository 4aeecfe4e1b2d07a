#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Builds the library, the stand-in broker and every test suite, then runs them all.
# BUILD_DIR, QUELVAR_CMAKE_ARGS and CTEST_ARGS select other builds (the CI's sanitizer runs).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh
build="${BUILD_DIR:-build}"
jobs="$(nproc)"
# shellcheck disable=SC2086
cmake -S . -B "$build" -G Ninja ${QUELVAR_CMAKE_ARGS:-} >/dev/null
cmake --build "$build" -j "$jobs"
# shellcheck disable=SC2086
ctest --test-dir "$build" --output-on-failure -j "$jobs" ${CTEST_ARGS:-}
if [ -d bindings/python/tests ] && [ -z "${SKIP_PYTHON_TESTS:-}" ]; then
  # The Python client, installed into a fresh virtual environment and tested there under pytest.
  bash bindings/python/run_tests.sh "$build"
fi
