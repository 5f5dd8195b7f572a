#!/usr/bin/env bash
# pmd5sum against md5sum on the same files, page cache warm, output to
# /dev/null, with one job (-j1) and with the default number (one per CPU):
#
#   bench/sum_speed.sh [PMD5SUM] [RUNS] [CASES]
#
# The cases (CASES picks some, by number, e.g. "1 4"; default all):
#   1  10,000 files of random size 0-64 KiB in 100 folders (about 330 MB)
#   2  16 files of 64 MiB
#   3  one file of 1 GiB
#   4  --check of case 1's list
# Every file holds random bytes. The commands of a case take turns, RUNS
# turns (default 5), after one turn that warms the page cache and checks
# that pmd5sum prints what md5sum prints; each figure is a median, and each
# ratio the median of the turns' ratios.
set -euo pipefail
cd "$(dirname "$0")/.."
tool=$(realpath "${1:-build/release/sum/pmd5sum}")
runs=${2:-5}
cases=${3:-1 2 3 4}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

python3 - "$work" <<'PY'
import os, random, sys
work = sys.argv[1]
random.seed(20261213)
pool = os.urandom(1 << 20)  # file bytes are slices of one random MiB
def write(path, size):
    with open(path, "wb") as out:
        while size > 0:
            start = random.randrange(len(pool) - min(size, len(pool)) + 1)
            piece = pool[start:start + min(size, len(pool))]
            out.write(piece)
            size -= len(piece)
os.makedirs(f"{work}/small")
for folder in range(100):
    os.makedirs(f"{work}/small/{folder:02d}")
    for i in range(100):
        write(f"{work}/small/{folder:02d}/{i:03d}", random.randint(0, 65536))
os.makedirs(f"{work}/medium")
for i in range(16):
    write(f"{work}/medium/{i:02d}", 64 << 20)
write(f"{work}/large", 1 << 30)
PY
cd "$work"
md5sum small/*/* >small.list

# Microseconds of wall time, from bash's own clock.
microseconds() {
  local start=${EPOCHREALTIME/./} end
  "$@" >/dev/null
  end=${EPOCHREALTIME/./}
  echo "$((end - start))"
}
median() { sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }

echo "CPU: $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2- | sed 's/^ *//'), $(nproc) CPUs available"
printf '%-34s %10s %10s %10s %8s %8s\n' case md5sum -j1 default "-j1" default
for c in $cases; do
  case $c in
    1) label="10,000 files of 0-64 KiB"; args=(small/*/*) ;;
    2) label="16 files of 64 MiB"; args=(medium/*) ;;
    3) label="one 1 GiB file"; args=(large) ;;
    4) label="--check of the 10,000 files' list"; args=(-c --quiet small.list) ;;
  esac
  md5sum "${args[@]}" >"$work/expected"
  "$tool" -j1 "${args[@]}" | cmp - "$work/expected"
  "$tool" "${args[@]}" | cmp - "$work/expected"
  : >"$work/times"
  for ((run = 0; run < runs; run++)); do
    echo "$(microseconds md5sum "${args[@]}") $(microseconds "$tool" -j1 "${args[@]}") $(microseconds "$tool" "${args[@]}")" >>"$work/times"
  done
  read -r md5 j1 default < <(for k in 1 2 3; do awk -v k=$k '{ print $k }' "$work/times" | median; done | xargs)
  j1_ratio=$(awk '{ print $1 / $2 }' "$work/times" | median)
  default_ratio=$(awk '{ print $1 / $3 }' "$work/times" | median)
  awk -v l="$label" -v m="$md5" -v j="$j1" -v d="$default" -v jr="$j1_ratio" -v dr="$default_ratio" \
    'BEGIN { printf "%-34s %8.0f ms %7.0f ms %7.0f ms %7.2fx %7.2fx\n", l, m / 1000, j / 1000, d / 1000, jr, dr }'
done
