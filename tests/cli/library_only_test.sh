#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# A library-only configuration (-DQUELVAR_BUILD_TOOLS=OFF) looks for nothing but SQLite, OpenSSL
# and the system's threads: tinyxml2, GoogleTest and Google Benchmark are made unfindable, and the
# configuration must still succeed, with the libraries and without the programs, tests or
# benchmarks. (pkg-config stays findable: CMake's own OpenSSL finder calls it.)
#
#   library_only_test.sh SOURCE_DIR
set -euo pipefail
source=${1:?usage: library_only_test.sh SOURCE_DIR}
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
die() {
  echo "FAIL: $*"
  exit 1
}
cmake -S "$source" -B "$tmp/build" -G Ninja -DQUELVAR_BUILD_TOOLS=OFF \
  -DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON \
  -DCMAKE_DISABLE_FIND_PACKAGE_benchmark=ON -DCMAKE_DISABLE_FIND_PACKAGE_tinyxml2=ON >"$tmp/configure.log" 2>&1 ||
  die "library-only configuration: $(cat "$tmp/configure.log")"
targets=$(cmake --build "$tmp/build" --target help)
for wanted in quelvar quelvar_static; do
  grep -q "^$wanted: " <<<"$targets" || die "no target $wanted in the library-only build"
done
for unwanted in quelvar-broker quelvar-cli quelvar_broker BrokerTest CodecBench; do
  if grep -q "^$unwanted: " <<<"$targets"; then die "the library-only build has the target $unwanted"; fi
done
echo "library-only configuration: needs SQLite and OpenSSL only; libraries, no programs, tests or benchmarks"
