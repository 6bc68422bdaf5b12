#!/usr/bin/env bash
# Every option the documentation names is one that devhost or fieldsim takes: an option renamed
# or dropped in the program must be renamed or dropped in README.md and docs/ too.
#   docs_options_test.sh SOURCE_DIR DEVHOST FIELDSIM
set -euo pipefail
src=$1 devhost=$2 fieldsim=$3
known=$( { "$devhost" --help; "$fieldsim" --help; } | grep -o -- '--[a-z][a-z0-9-]*' | sort -u)
# Options of the other programs the documents show (cmake, ctest, pkg-config, the benchmarks,
# stress-ng, systemd-analyze, deb-systemd-helper, man, the linker), devhost's hidden
# --man-options, and the "r--" of a file mode.
others='--benchmark --build --cflags --compare --contents --cpu --dynamic-list --gtest --info
--install --libs --man-options --no-enable --now --offline --output-on-failure
--overload-period-ms --prefix --r-- --reps --seconds --sizes --skip-large --stress --sweep
--sweep-threads --test-dir --variable --warnings'
missing=0
for f in "$src/README.md" "$src"/docs/*.md; do
  for option in $(grep -o -- '--[a-z][a-z0-9-]*' "$f" | sort -u); do
    grep -qx -- "$option" <<<"$known" && continue
    grep -qw -- "$option" <<<"$others" && continue
    echo "FAIL: ${f#"$src"/} names $option, which neither devhost --help nor fieldsim --help knows" >&2
    missing=1
  done
done
[ "$missing" -eq 0 ] && echo "PASS: every option the documents name is known"
exit "$missing"
