#!/usr/bin/env bash
# Lines per second of pmd5-batch, with one job and with the default number,
# against a C program that reads the same file in 1 MiB blocks, digests each
# line with libcrypto's MD5 (chaining words offset by the parameter) and
# writes the same hex lines through a buffered stdout.
#
#   bench/batch_speed.sh [PMD5_BATCH] [RUNS]
#
# The input is 1,000,000 random lines of 1 to 64 bytes, in the page cache.
# Each run's output goes to /dev/null (both programs' outputs are first
# checked to be the same); the three commands take turns, and the figures
# are medians over RUNS turns (default 15).
set -euo pipefail
cd "$(dirname "$0")/.."
tool=${1:-build/release/pmd5-batch}
runs=${2:-15}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

cc -O2 -o "$work/baseline" bench/batch_baseline.c -lcrypto

# Random bytes, no newline among them, from a fixed seed.
python3 - "$work/lines" <<'PY'
import random, sys
random.seed(20261213)
alphabet = bytes(b for b in range(256) if b != 10)
with open(sys.argv[1], "wb") as out:
    for _ in range(1_000_000):
        out.write(bytes(random.choices(alphabet, k=random.randint(1, 64))) + b"\n")
PY

"$work/baseline" 1f "$work/lines" >"$work/expected"
"$tool" -j1 1f "$work/lines" | cmp - "$work/expected"
"$tool" 1f "$work/lines" | cmp - "$work/expected"

# Microseconds of wall time, from bash's own clock: starting date(1) twice
# would add its start-up to every figure.
microseconds() {
  local start=${EPOCHREALTIME/./} end
  "$@" >/dev/null
  end=${EPOCHREALTIME/./}
  echo "$((end - start))"
}

: >"$work/times"
for ((run = 0; run < runs; run++)); do
  echo "baseline $(microseconds "$work/baseline" 1f "$work/lines")" >>"$work/times"
  echo "j1 $(microseconds "$tool" -j1 1f "$work/lines")" >>"$work/times"
  echo "default $(microseconds "$tool" 1f "$work/lines")" >>"$work/times"
done

median() {
  awk -v name="$1" '$1 == name { print $2 }' "$work/times" | sort -n |
    awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'
}
baseline=$(median baseline)
j1=$(median j1)
default=$(median default)
jobs=$(nproc)
awk -v b="$baseline" -v j="$j1" -v d="$default" -v n="$jobs" 'BEGIN {
  printf "1,000,000 lines of 1 to 64 bytes, medians of the runs:\n"
  printf "  C loop over libcrypto MD5   %7.1f ms  %5.2f M lines/s\n", b / 1000, 1e6 / b
  printf "  pmd5-batch -j1              %7.1f ms  %5.2f M lines/s  %5.2fx the C loop\n", j / 1000, 1e6 / j, b / j
  printf "  pmd5-batch (%d jobs)         %7.1f ms  %5.2f M lines/s  %5.2fx -j1\n", n, d / 1000, 1e6 / d, j / d
}'
