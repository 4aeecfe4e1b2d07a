#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# The generated completion scripts: the bash one completes commands, options, their values and
# library settings of quelvar and quelvar-broker (a table of command lines and the words offered);
# the zsh one is at least valid zsh where zsh is installed; `cmake --install` puts both where
# bash-completion and zsh look for them (quelvar-broker's only where the broker is installed).
#
#   completion_test.sh BUILD_DIR
set -u
build=${1:?usage: completion_test.sh BUILD_DIR}
dir=$build/tools/cli/completion
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0
cases=0
fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}

# shellcheck disable=SC1091
source "$dir/quelvar" || {
  echo "FATAL: $dir/quelvar does not load"
  exit 1
}
touch "$work/payload.bin"

# offered "COMMAND LINE" WORD...: completing the last word of the line (an empty last word after a
# trailing blank) offers exactly these words, in any order ('-' alone: nothing).
offered() {
  local line=$1
  shift
  cases=$((cases + 1))
  read -r -a COMP_WORDS <<<"$line"
  [ "${line: -1}" = " " ] && COMP_WORDS+=("")
  COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
  COMPREPLY=()
  local fn
  fn=$(complete -p "${COMP_WORDS[0]}" | sed -n 's/.*-F \([^ ]*\) .*/\1/p')
  "$fn"
  local got want
  got=$(printf '%s\n' "${COMPREPLY[@]}" | sed '/^$/d' | sort | tr '\n' ' ')
  if [ "$1" = "-" ]; then want=""; else want=$(printf '%s\n' "$@" | sort | tr '\n' ' '); fi
  [ "$got" = "$want" ] || fail "'$line': offered '$got', expected '$want'"
}

offered "quelvar pu" publish
offered "quelvar b" broker bench
offered "quelvar --v" --version
offered "quelvar publish --li" --lines
offered "quelvar publish -l" -l -logLevel
offered "quelvar publish --pro" --progress
offered "quelvar subscribe --progress a" auto always
offered "quelvar subscribe --r" --raw
offered "quelvar get --format " text json
offered "quelvar get --fail" --fail-empty
offered "quelvar ping -dispatch/connection/plugin/socket/po" -dispatch/connection/plugin/socket/port
offered "quelvar ping -dispatch/connection/se" -dispatch/connection/servers -dispatch/connection/serversRandomize
offered "quelvar ping -logLevel T" TRACE
offered "quelvar ping -dispatch/connection/plugin/socket/port " -
offered "quelvar ping --host " -
offered "quelvar ping -s" -s -session.name
offered "quelvar publish --oid a --file $work/pay" "$work/payload.bin"
offered "quelvar broker --no" --node-id --no-udp
offered "quelvar broker -log" -
offered "quelvar completion --shell " bash zsh
offered "quelvar-broker --ma" --malformed --max-message-size
offered "quelvar-broker --malformed tr" truncated
offered "quelvar-broker --users $work/pay" "$work/payload.bin"
offered "quelvar-broker --tim" -

cases=$((cases + 1))
if command -v zsh >/dev/null 2>&1; then
  zsh -n "$dir/_quelvar" || fail "the zsh script does not parse"
fi
head -1 "$dir/_quelvar" | grep -qx '#compdef quelvar quelvar-broker' || fail "the zsh script lacks its #compdef line"

# The command each script names as its maker prints that script again.
for script in "$dir/quelvar" "$dir/_quelvar"; do
  cases=$((cases + 1))
  hint=$(sed -n "s/.*by '\(quelvar completion [a-z]*\)'.*/\1/p" "$script" | head -1)
  if [ -z "$hint" ]; then
    fail "$script names no command that made it"
  elif ! "$build/tools/cli/quelvar" ${hint#quelvar } | cmp -s - "$script"; then
    fail "'$hint' does not print $script again"
  fi
done

# Installed where bash-completion and zsh look below the prefix.
cmake --install "$build" --prefix "$work/prefix" >"$work/install.log" 2>&1 || fail "cmake --install: $(tail -3 "$work/install.log")"
for pair in bash-completion/completions/quelvar:quelvar zsh/site-functions/_quelvar:_quelvar; do
  cases=$((cases + 1))
  f=share/${pair%%:*}
  cmp -s "$work/prefix/$f" "$dir/${pair##*:}" || fail "$f is not installed"
done

echo "$cases cases, $failures failures"
[ "$failures" = 0 ]
