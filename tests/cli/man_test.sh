#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# The man page made from quelvar's --help keeps every example command on a line of its own: each
# "  quelvar ..." line of the usage text must be a paragraph of the page by itself (a macro line
# before and after it), not a line that roff fills together with the next one.
#
#   man_test.sh QUELVAR_BINARY MAN_PAGE
set -u
Q=${1:?usage: man_test.sh QUELVAR_BINARY MAN_PAGE}
page=${2:?usage: man_test.sh QUELVAR_BINARY MAN_PAGE}
failures=0
cases=0
# The page's lines with the roff escapes of help2man undone (\- is -, \fB...\fR is bold).
mapfile -t lines < <(sed -e 's/\\-/-/g' -e 's/\\f[BIRP]//g' "$page")
while IFS= read -r example; do
  cases=$((cases + 1))
  example=${example#"${example%%[![:space:]]*}"}
  alone=""
  for i in "${!lines[@]}"; do
    [ "${lines[$i]}" = "$example" ] || continue
    before=${lines[$((i - 1))]:-.}
    after=${lines[$((i + 1))]:-.}
    [ "${before:0:1}" = . ] && [ "${after:0:1}" = . ] && alone=yes
  done
  [ -n "$alone" ] || {
    echo "FAIL: the example '$example' is not a paragraph of its own in $page"
    failures=$((failures + 1))
  }
done < <("$Q" --help | grep -E '^ +quelvar ')
[ "$cases" -gt 0 ] || { echo "FAIL: quelvar --help shows no example"; failures=$((failures + 1)); }
echo "$cases cases, $failures failures"
[ "$failures" = 0 ]
