#!/usr/bin/env bash
# Runs Debian's lintian over built packages: no error and no warning may remain; what a package
# overrides (its /usr/share/lintian/overrides file) must give its reason in a comment line
# right above. Prints the overridden tags with their reasons.
#   lintian_check.sh DEB...
set -euo pipefail
command -v lintian >/dev/null || { echo "lintian not found (Debian package lintian)" >&2; exit 1; }
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
status=0
for deb in "$@"; do
  rm -rf "$tmp/x"
  dpkg-deb -x "$deb" "$tmp/x"
  for o in "$tmp"/x/usr/share/lintian/overrides/*; do
    [ -e "$o" ] || continue
    awk -v f="$(basename "$deb"): ${o#"$tmp"/x}" '
      /^[[:space:]]*$/ { prev = ""; next }
      /^#/ { prev = $0; next }
      { if (prev == "") { print f ": \"" $0 "\" is overridden without a reason in a comment above it"; bad = 1 }
        prev = "" }
      END { exit bad }' "$o" >&2 || status=1
  done
done
# lintian grumbles on stderr when run as root, as CI does; that line is no finding.
lintian --show-overrides --tag-display-limit 0 "$@" >"$tmp/lintian.out" 2>"$tmp/lintian.err" || true
grep -v '^running with root privileges is not recommended!$' "$tmp/lintian.err" >&2 || true
cat "$tmp/lintian.out"
if grep -E '^(E|W): ' "$tmp/lintian.out" >"$tmp/findings"; then
  echo "lintian: $(wc -l <"$tmp/findings") error(s) or warning(s) not overridden:" >&2
  cat "$tmp/findings" >&2
  status=1
fi
lintian --fail-on error,warning "$@" >/dev/null 2>&1 || { echo "lintian --fail-on error,warning failed" >&2; status=1; }
[ "$status" -eq 0 ] && echo "lintian: $# package(s), no error, no warning left ($(grep -c '^O: ' "$tmp/lintian.out" || true) overridden)"
exit "$status"
