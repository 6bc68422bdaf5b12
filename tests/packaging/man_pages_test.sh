#!/usr/bin/env bash
# The man pages render without a word from groff (-ww: every warning) or from man, which also
# runs them through preconv, tbl and the page width of a terminal.
#   man_pages_test.sh PAGE...
set -euo pipefail
status=0
for page in "$@"; do
  out=$(groff -man -ww -z "$page" 2>&1) || { echo "FAIL: groff failed on $page: $out" >&2; status=1; continue; }
  [ -z "$out" ] || { echo "FAIL: groff warns about $page:" >&2; echo "$out" >&2; status=1; }
  if command -v man >/dev/null; then
    out=$(LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -E UTF-8 -l "$page" 2>&1 >/dev/null) || true
    [ -z "$out" ] || { echo "FAIL: man -l warns about $page:" >&2; echo "$out" >&2; status=1; }
  fi
  # The NAME line is what whatis and apropos read: "name \- what it is".
  sed -n '/^\.SH NAME/{n;p;q}' "$page" | grep -c '^[a-z.]* \\- ' >/dev/null \
    || { echo "FAIL: $page: the line after .SH NAME is not \"name \\- summary\"" >&2; status=1; }
done
[ "$status" -eq 0 ] && echo "PASS: $# page(s)"
exit "$status"
