#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# The shared library exports exactly the names its public headers declare with QUELVAR_API, each
# in version QUELVAR_1, and nothing from C++ (no std:: template code, no mangled name).
#
#   exports_test.sh LIBRARY VERSION_SCRIPT HEADER...
set -euo pipefail
lib=${1:?usage: exports_test.sh LIBRARY VERSION_SCRIPT HEADER...}
map=${2:?usage: exports_test.sh LIBRARY VERSION_SCRIPT HEADER...}
shift 2
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
fail=0
problem() {
  echo "FAIL: $*"
  fail=1
}

# Defined dynamic symbols as NAME@@VERSION (nm -D shows the version since binutils 2.35).
nm -D --defined-only "$lib" | awk '{print $NF}' | grep -v '^QUELVAR_1$' | sort >"$tmp/exported"
sed -n 's/^    \([A-Za-z_][A-Za-z0-9_]*\);$/\1/p' "$map" | sort >"$tmp/listed"

unversioned=$(grep -v '@@QUELVAR_1$' "$tmp/exported" || true)
[ -z "$unversioned" ] || problem "exported without version QUELVAR_1: $unversioned"
cxx=$(grep -E '^_Z|^std' "$tmp/exported" || true)
[ -z "$cxx" ] || problem "C++ symbols exported: $(echo "$cxx" | c++filt | tr '\n' ' ')"

sed 's/@.*//' "$tmp/exported" | sort >"$tmp/names"
missing=$(comm -13 "$tmp/names" "$tmp/listed")
[ -z "$missing" ] || problem "declared with QUELVAR_API but not defined in the library: $missing"
extra=$(comm -23 "$tmp/names" "$tmp/listed")
[ -z "$extra" ] || problem "exported but not declared in a public header: $extra"

# Every declaration in the headers starts a line with QUELVAR_API: as many as the script lists,
# or a declaration written another way has been missed.
declared=$(cat "$@" | grep -c '^QUELVAR_API ' || true)
listed=$(wc -l <"$tmp/listed")
[ "$declared" -eq "$listed" ] || problem "$declared lines start with QUELVAR_API in the headers, the version script lists $listed names"

[ "$fail" -eq 0 ] && echo "exports: $listed names, all in QUELVAR_1"
exit "$fail"
