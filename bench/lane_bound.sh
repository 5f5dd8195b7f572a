#!/usr/bin/env bash
# Counts the instructions of one block in the compiled x86 lane paths and
# gives them to lane_bound, which measures this CPU and prints each path's
# bound, measured speed and share of the bound.
#
#   bench/lane_bound.sh [BUILD_DIR]      (default build/release)
#
# For each path, the compress function with the most groups is read from the
# object file with objdump; its block loop is the widest backward branch in
# it. Each instruction there is put in a class; one with a memory source
# counts as a load too, one with a memory destination as a store.
set -euo pipefail
build=${1:-build/release}
objects=$build/CMakeFiles/pmd5_digest.dir/digest

counts() {  # PATH: "GROUPS WIDTH class=count..."
  local path=$1 width=$2
  local object=$objects/md5_lanes_$path.cpp.o
  [[ -f $object ]] || return 0
  local groups
  groups=$(objdump -d -C "$object" |
    sed -n "s/^[0-9a-f]* <void pmd5::lanes::compress<pmd5::(anonymous namespace)::${path}_ops, \([0-9]*\)ul>.*/\1/p" |
    sort -n | tail -1)
  [[ -n $groups ]] || return 0
  objdump -d --no-show-raw-insn -C "$object" |
    awk -v want="compress<pmd5::(anonymous namespace)::${path}_ops, ${groups}ul>" -v path="$path" \
        -v groups="$groups" -v width="$width" '
      function hex(text,   i, value) {
        value = 0
        for (i = 1; i <= length(text); i++)
          value = value * 16 + index("0123456789abcdef", substr(text, i, 1)) - 1
        return value
      }
      /^[0-9a-f]+ </ { inside = index($0, want) > 0; next }
      !inside || !/^ +[0-9a-f]+:/ { next }
      {
        sub(/^ +/, ""); address = hex(substr($1, 1, length($1) - 1))
        line = $0; sub(/^[^\t]*\t/, "", line); sub(/ *#.*/, "", line)
        n++; at[n] = address; text[n] = line
        if (line ~ /^j/ && split(line, word, " ") >= 2) {
          target = hex(word[2])
          if (target < address && address - target > widest) {
            widest = address - target; from = target; to = address
          }
        }
      }
      END {
        for (i = 1; i <= n; i++) {
          if (at[i] < from || at[i] > to) continue
          line = text[i]; split(line, word, " "); op = word[1]
          operands = substr(line, length(op) + 1); gsub(/ /, "", operands)
          count["all"]++
          last = operands; sub(/.*,/, "", last)
          memory = operands ~ /\(/
          if (memory && last ~ /\(/ && op !~ /^prefetch/) { count["store"]++; continue }
          if (memory && op ~ /^v/) count["load"]++
          if (op ~ /^vpaddd/) count["add"]++
          else if (op ~ /^vpternlog|^vp(and|andn|or|xor)/) count["logic"]++
          else if (op ~ /^vpro[lr]d/) count["rot"]++
          else if (op ~ /^vps[lr]ld/) count["shift"]++
          else if (op ~ /^vpunpck/) count["shuffle"]++
          else if (op ~ /^vperm2i128|^vshufi|^vinserti/) count["perm"]++
          else if (op ~ /^vbroadcasti32x4/ && operands ~ /\{%k/) count["merge"]++
          else if (op ~ /^vpbroadcastd/ && !memory) count["bcstgpr"]++
        }
        printf "%s %d %d", path, groups, width
        for (k in count) printf " %s=%d", k, count[k]
        printf "\n"
      }'
}

args=()
for path_width in avx512:16 avx2:8; do
  line=$(counts "${path_width%%:*}" "${path_width##*:}")
  if [[ -n $line ]]; then
    [[ ${#args[@]} -eq 0 ]] || args+=(--)
    echo "block loop: $line"
    read -ra words <<<"$line"
    args+=("${words[@]}")
  fi
done
[[ ${#args[@]} -ne 0 ]] || { echo "no x86 lane path in $objects" >&2; exit 1; }
exec "$build/bench/lane_bound" "${args[@]}"
