#!/usr/bin/env bash
# pmd5-batch under GNU parallel, as the README shows it: the input split into
# blocks at line ends, each block digested by its own pmd5-batch, the output
# kept in input order. It must equal one pmd5-batch over the whole input.
#
#   parallel_test.sh PMD5_BATCH
set -euo pipefail
tool=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# About 8 MB of lines, some empty, some with CR or bytes above 0x7f.
awk 'BEGIN {
  for (i = 0; i < 400000; i++) {
    if (i % 97 == 0) print ""
    else if (i % 89 == 0) printf "key-%d\r\n", i
    else printf "key-%d-\xc3\xa9-%d\n", i, i * 7919 % 100003
  }
}' >"$work/input"
"$tool" 1f <"$work/input" >"$work/expected"

for block in 64M 1M; do
  parallel --will-cite --pipe --keep-order --block "$block" "$tool" 1f \
    <"$work/input" >"$work/actual"
  if ! cmp -s "$work/actual" "$work/expected"; then
    echo "parallel --block $block differs from a single pmd5-batch" >&2
    exit 1
  fi
done
echo "parallel --pipe --keep-order: same lines as one process ($(wc -l <"$work/expected") lines)"
