#!/usr/bin/env bash
# Counts the instructions that one run of the tool executes, next to one run
# of /bin/true, with valgrind's callgrind: unlike timings, these counts repeat
# exactly on a busy machine. Both run with an empty environment, since the
# dynamic loader's work grows with it.
#
#   bench/startup_instructions.sh [path/to/pmd5]
set -euo pipefail

tool=${1:-build/release/pmd5}

instructions() {
  env -i valgrind --tool=callgrind --callgrind-out-file=/dev/null "$@" 2>&1 \
    >/dev/null | sed -n 's/^==[0-9]*== Collected : //p'
}

tool_count=$(instructions "$tool" hello 1f)
true_count=$(instructions /bin/true)
echo "pmd5 hello 1f: $tool_count instructions"
echo "/bin/true:     $true_count instructions"
awk -v a="$tool_count" -v b="$true_count" \
  'BEGIN { printf "ratio: %.3f\n", a / b }'
