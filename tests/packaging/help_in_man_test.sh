#!/usr/bin/env bash
# Every option and command that a program's --help names is described in its man page: an
# option added to the program must be added to the page too.
#   help_in_man_test.sh PROGRAM PAGE PAGE_SOURCE_IN_THE_TREE
set -euo pipefail
program=$1 page=$2 source=$3
help=$("$program" --help)
# The page's text with font changes dropped and \- read as the hyphen it prints.
text=$(sed -e 's/\\f[BIRP]//g; s/\\f(..//g; s/\\-/-/g; s/\\&//g' "$page")
options=$(grep -o -- '--[a-z][a-z0-9-]*' <<<"$help" | LC_ALL=C sort -u)
[ -n "$options" ] || { echo "FAIL: found no option in $program --help" >&2; exit 1; }
missing=0
for option in $options; do
  if ! grep -E -c -- "(^|[^a-z0-9-])${option}([^a-z0-9-]|\$)" <<<"$text" >/dev/null; then
    if grep -q '@DEVHOST_OPTIONS@' "$MIRELO_SOURCE_DIR/$source" 2>/dev/null; then
      echo "FAIL: $(basename "$program") --help names $option, which $(basename "$page") does not describe:" \
           "the page's options come from devhost --man-options; give the option's row a help text" >&2
    else
      echo "FAIL: $(basename "$program") --help names $option, which $source does not describe:" \
           "add it there under .SH OPTIONS (.TP, then .B ${option//-/\\-} or .BI with its argument, then what it does)" >&2
    fi
    missing=1
  fi
done
# The commands: the first words of the usage lines after the program's name.
for command in $(sed -n "s/^\(usage:\)\? *$(basename "$program") \([a-z][a-z]*\) .*/\2/p" <<<"$help" | sort -u); do
  grep -E -c "^\.B $command\$" <<<"$text" >/dev/null \
    || { echo "FAIL: $(basename "$program") --help names the command $command, which $source" \
              "does not describe: add it under .SH COMMANDS (.TP / .B $command) and its exit" \
              "statuses under .SH EXIT STATUS" >&2; missing=1; }
done
[ "$missing" -eq 0 ] && echo "PASS: $(wc -w <<<"$options") options of $(basename "$program") --help in $(basename "$page")"
exit "$missing"
