#!/usr/bin/env bash
# Checks that a release cannot be built by mistake without the maker's key: the key check that
# configuring runs (cmake/package-key.cmake), and scripts/package's refusal, which must come before
# it installs or builds anything. scripts/package runs from a copy of its own whose steps after the
# check only leave a mark, so that nothing is ever installed or built here. Ends with
# "N passed, N failed" and a non-zero status on any failure.
set -euo pipefail

repo="$(cd "$(dirname "$0")/../.." && pwd)"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

passed=0
failed=0
# expect WHAT STATUS OUTPUT-PATTERN COMMAND...: the command ends with STATUS and its standard error,
# its line breaks and runs of spaces made one space (CMake wraps its messages), matches the glob
# OUTPUT-PATTERN.
expect() {
  local what=$1 status=$2 pattern=$3
  shift 3
  local ended=0
  "$@" >"$work/out" 2>"$work/err" || ended=$?
  # shellcheck disable=SC2053 # the pattern is a glob on purpose
  local said
  said="$(tr -s ' \n' '  ' <"$work/err")"
  if [ "$ended" = "$status" ] && [[ "$said" == $pattern ]]; then
    passed=$((passed + 1))
  else
    failed=$((failed + 1))
    echo "FAIL: $what: status $ended, said: $said"
  fi
}

key=RWQf6LRCGA9i53mlYecO4IzT51TGPpvWucNSCh1CBM0QTaLn73Y7GFO3
check_key() { cmake -DKEY="$1" -P "$repo/cmake/package-key.cmake"; }
expect "a minisign key" 0 "" check_key "$key"
expect "no key" 0 "" check_key ""
expect "a key cut short" 1 "*is not a minisign public key: it must be the 56 base64*" \
  check_key "${key%?}"
expect "a key with a character base64 lacks" 1 "*is not a minisign public key: it must be*" \
  check_key "${key%?}-"
expect "56 base64 characters of another kind of key" 1 "*does not start with \"Ed\"*" \
  check_key "RWU${key#RWQ}"

# A copy of scripts/package whose later steps leave a mark and stop.
mkdir -p "$work/clone/scripts"
cp "$repo/scripts/package" "$work/clone/scripts/package"
for step in install-deps portable-root; do
  printf '#!/bin/sh\n: >"$(dirname "$0")/../%s-ran"\nexit 3\n' "$step" >"$work/clone/scripts/$step"
  chmod +x "$work/clone/scripts/$step"
done
package() {
  rm -f "$work/clone/install-deps-ran"
  "$work/clone/scripts/package" "$@"
}
ran_on() { [ -e "$work/clone/install-deps-ran" ]; }
refused="scripts/package: no maker's key: give -DTAVENA_PACKAGE_KEY=*, or --unsigned for an*"
expect "no key" 2 "$refused" package -DTAVENA_URL_PROD=https://downloads.example.com
if ran_on; then failed=$((failed + 1)); echo "FAIL: no key: it went on"; fi
expect "an empty key" 2 "$refused" package --output "$work/out.run" -DTAVENA_PACKAGE_KEY=
if ran_on; then failed=$((failed + 1)); echo "FAIL: an empty key: it went on"; fi
expect "a key and --unsigned" 2 "*both given*" package --unsigned -DTAVENA_PACKAGE_KEY="$key"
if ran_on; then failed=$((failed + 1)); echo "FAIL: a key and --unsigned: it went on"; fi
# Past the check, the first step is installing what the build needs: here, its mark.
expect "a key" 3 "" package -DTAVENA_PACKAGE_KEY="$key"
ran_on || { failed=$((failed + 1)); echo "FAIL: a key: it stopped at the check"; }
expect "--unsigned" 3 "" package --output "$work/out.run" --unsigned
ran_on || { failed=$((failed + 1)); echo "FAIL: --unsigned: it stopped at the check"; }

echo "$passed passed, $failed failed"
[ "$failed" = 0 ]
