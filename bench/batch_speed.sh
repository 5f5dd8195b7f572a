#!/usr/bin/env bash
# Lines per second of pmd5-batch, with one job and with the default number,
# against a C program that reads the same file in 1 MiB blocks, digests each
# line with libcrypto's MD5 (chaining words offset by the parameter) and
# writes the same hex lines through a buffered stdout. The default number of
# jobs is also timed reading the file through a pipe from cat.
#
#   bench/batch_speed.sh [PMD5_BATCH] [RUNS]
#
# The input is 1,000,000 random lines of 1 to 64 bytes, in the page cache.
# Each run's output goes to /dev/null (all outputs are first checked to be
# the same). The commands take turns, RUNS turns (default 15), and every
# figure is a median over them.
#
# The CPUs of a virtual machine need not be equally fast: the host may give
# one of them less. So in each turn the C loop and -j1 run on the same CPU
# through taskset, the next CPU each turn, and their ratio is taken turn by
# turn. Then -j1 and the default number of jobs run as plain commands, as a
# user starts them, and their ratio is taken turn by turn too (taskset would
# add its own start-up, some 3 ms here, to both).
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
cat "$work/lines" | "$tool" 1f | cmp - "$work/expected"

# The CPUs this script may use, as taskset lists them: "0-3,6" and the like.
all_cpus=$(taskset -cp $$ | sed 's/.*: //')
cpus=()
for range in ${all_cpus//,/ }; do
  for ((cpu = ${range%-*}; cpu <= ${range#*-}; cpu++)); do
    cpus+=("$cpu")
  done
done

# Microseconds of wall time, from bash's own clock: starting date(1) twice
# would add its start-up to every figure.
microseconds() {
  local start=${EPOCHREALTIME/./} end
  "$@" >/dev/null
  end=${EPOCHREALTIME/./}
  echo "$((end - start))"
}
piped() { cat "$work/lines" | "$tool" 1f; }

: >"$work/times"
for ((run = 0; run < runs; run++)); do
  cpu=${cpus[run % ${#cpus[@]}]}
  baseline=$(microseconds taskset -c "$cpu" "$work/baseline" 1f "$work/lines")
  pinned=$(microseconds taskset -c "$cpu" "$tool" -j1 1f "$work/lines")
  j1=$(microseconds "$tool" -j1 1f "$work/lines")
  default=$(microseconds "$tool" 1f "$work/lines")
  piped=$(microseconds piped)
  echo "$cpu $baseline $pinned $j1 $default $piped" >>"$work/times"
done

# The median of column $1 (an awk expression of the fields) over the turns.
median() {
  awk "{ print $1 }" "$work/times" | sort -g |
    awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'
}
baseline=$(median '$2')
j1=$(median '$4')
default=$(median '$5')
piped=$(median '$6')
j1_ratio=$(median '$2 / $3')
default_ratio=$(median '$4 / $5')
awk -v b="$baseline" -v j="$j1" -v d="$default" -v p="$piped" \
  -v jr="$j1_ratio" -v dr="$default_ratio" -v n="$(nproc)" 'BEGIN {
  printf "1,000,000 lines of 1 to 64 bytes, medians of the runs:\n"
  printf "  C loop over libcrypto MD5     %7.1f ms  %5.2f M lines/s\n", b / 1000, 1e6 / b
  printf "  pmd5-batch -j1                %7.1f ms  %5.2f M lines/s  %5.2fx the C loop\n", j / 1000, 1e6 / j, jr
  printf "  pmd5-batch (%d jobs)           %7.1f ms  %5.2f M lines/s  %5.2fx -j1\n", n, d / 1000, 1e6 / d, dr
  printf "  cat | pmd5-batch (%d jobs)     %7.1f ms  %5.2f M lines/s  %5.2fx the C loop\n", n, p / 1000, 1e6 / p, b / p
}'
echo "On one CPU each, through taskset (the C loop's ratio above is theirs):"
for cpu in "${cpus[@]}"; do
  for column in 2 3; do
    awk -v c="$cpu" -v k="$column" '$1 == c { print $k }' "$work/times" |
      sort -g | awk '{ v[NR] = $1 } END { printf " %.1f", v[int((NR + 1) / 2)] / 1000 }'
  done | awk -v c="$cpu" '{ printf "  CPU %s: C loop %s ms, -j1 %s ms\n", c, $1, $2 }'
done
