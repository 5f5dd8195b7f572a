#!/usr/bin/env bash
# Estimates, without an AArch64 machine, what the block loops cost there:
# each kernel is cross-compiled as the aarch64 preset compiles it, its
# compiled loop over 64-byte blocks is cut out of the object code, and
# llvm-mca runs that loop on its model of each core. Prints, per core, the
# cycles per 64-byte block per lane of the NEON lanes (1 to 6 groups in
# flight) and of the portable lanes (1 to 8 streams), the cycles per block of
# the single-stream transform, and the vector instructions per block per lane
# counted in the NEON loop and in the x86 AVX2 loop beside it.
#
# These are a model's figures, not measurements: llvm-mca assumes every load
# hits the L1 cache and every branch is predicted, and knows each core only
# as well as LLVM's scheduling tables do.
#
# Needs g++-aarch64-linux-gnu, g++ and llvm-16 (llvm-mca-16, llvm-objdump-16).
# Usage: bench/aarch64_estimate.sh [cpu...]   (default: neoverse-n1
# neoverse-v1 apple-m1)
set -euo pipefail
cd "$(dirname "$0")/.."

cross=${PMD5_CROSS_CXX:-aarch64-linux-gnu-g++}
host=${PMD5_HOST_CXX:-g++}
mca=${PMD5_LLVM_MCA:-llvm-mca-16}
objdump=${PMD5_LLVM_OBJDUMP:-llvm-objdump-16}
cpus=("$@")
if ((${#cpus[@]} == 0)); then
  cpus=(neoverse-n1 neoverse-v1 apple-m1)
fi
# The release presets' flags.
flags=(-std=c++20 -O2 -DNDEBUG -I. -Idigest/include -fno-exceptions -fno-rtti)
max_groups=6
max_streams=8

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# Each kernel's file, with compress instantiated for every count of groups up
# to a maximum (compress_table holds them all) and kept by an exported table.
instantiate() {  # file ops max output
  printf '#include "%s"\nextern const auto every_compress =\n    pmd5::lanes::compress_table<pmd5::%s, %s>;\n' \
    "$1" "$2" "$3" >"$4"
}
instantiate digest/md5_lanes_neon.cpp neon_ops "$max_groups" "$work/neon.cpp"
instantiate digest/md5_lanes_portable.cpp scalar_ops "$max_streams" \
  "$work/portable.cpp"
instantiate digest/md5_lanes_avx2.cpp avx2_ops 4 "$work/avx2.cpp"
"$cross" "${flags[@]}" -DPMD5_HAVE_NEON -c "$work/neon.cpp" -o "$work/neon.o"
"$cross" "${flags[@]}" -c "$work/portable.cpp" -o "$work/portable.o"
"$cross" "${flags[@]}" -c digest/md5_transform_portable.cpp -o "$work/one.o"
# The x86 build keeps the loops over groups around the steps; unrolled as on
# AArch64, a block's instructions are one run of code to count.
"$host" "${flags[@]}" -mavx2 -DPMD5_HAVE_AVX2 \
  '-DPMD5_UNROLL_GROUPS=_Pragma("GCC unroll 8")' -c "$work/avx2.cpp" \
  -o "$work/avx2.o"
for object in neon portable one avx2; do
  "$objdump" -d --no-show-raw-insn -C "$work/$object.o" >"$work/$object.dis"
done

# Writes the loop of the function whose name contains $2 in disassembly $1:
# from the target of its longest backward branch to that branch, as assembly
# that llvm-mca reads, the branch aimed at a label at the top.
loop_of() {
  python3 - "$1" "$2" <<'EOF'
import re, sys
text = open(sys.argv[1]).read().split("\n\n")
function = next(f for f in text if sys.argv[2] in f.split("\n", 1)[0])
lines = []
for line in function.split("\n")[1:]:
    m = re.match(r"\s*([0-9a-f]+):\s*(.*)", line)
    if m and m.group(2).strip():
        lines.append((int(m.group(1), 16), m.group(2).split("<")[0].strip()))
best = None
for address, text in lines:
    m = re.match(r"(b\.\w+|cbn?z|tbn?z|j\w+)\s+.*?(?:0x)?([0-9a-f]+)\s*$", text)
    if m:
        target = int(m.group(2), 16)
        if target < address and (best is None or address - target > best[1] - best[0]):
            best = (target, address)
print("loop:")
for address, text in lines:
    if best[0] <= address <= best[1]:
        if address == best[1]:
            text = re.sub(r"(?:0x)?[0-9a-f]+\s*$", "loop", text)
        print("\t" + text)
EOF
}

# Cycles per iteration of a loop on a core, as llvm-mca finds them over 100
# iterations.
cycles() {  # loop cpu
  "$mca" -mtriple=aarch64-linux-gnu -mcpu="$2" -iterations=100 "$1" |
    awk '/^Total Cycles:/ { printf "%.1f", $3 / 100 }'
}

# Instructions of a loop that name a vector register.
vector_count() {  # loop
  grep -c -E '\b(v[0-9]+\.|q[0-9]+\b|[xy]mm[0-9]+)' "$1" || true
}

for g in $(seq 1 "$max_groups"); do
  loop_of "$work/neon.dis" "compress<pmd5::(anonymous namespace)::neon_ops, ${g}ul>" >"$work/neon$g.s"
done
for s in $(seq 1 "$max_streams"); do
  loop_of "$work/portable.dis" "compress<pmd5::(anonymous namespace)::scalar_ops, ${s}ul>" >"$work/portable$s.s"
done
loop_of "$work/one.dis" "::blocks(" >"$work/one.s"
loop_of "$work/avx2.dis" "compress<pmd5::(anonymous namespace)::avx2_ops, 4ul>" >"$work/avx2.s"

echo "Instructions per 64-byte block per lane, counted in the compiled loop"
echo "(all / naming a vector register):"
for g in $(seq 1 "$max_groups"); do
  all=$(($(wc -l <"$work/neon$g.s") - 1))
  vector=$(vector_count "$work/neon$g.s")
  awk -v g="$g" -v a="$all" -v v="$vector" 'BEGIN {
    printf "  neon, %d groups of 4 lanes: %.1f / %.1f\n", g, a / (4 * g), v / (4 * g) }'
done
all=$(($(wc -l <"$work/avx2.s") - 1))
vector=$(vector_count "$work/avx2.s")
awk -v a="$all" -v v="$vector" 'BEGIN {
  printf "  avx2, 4 groups of 8 lanes: %.1f / %.1f\n", a / 32, v / 32 }'
echo
echo "Estimated cycles per 64-byte block per lane (llvm-mca, $("$mca" --version | grep -o 'version [0-9.]*'))"
for cpu in "${cpus[@]}"; do
  echo "== $cpu"
  one=$(cycles "$work/one.s" "$cpu")
  echo "  one stream (single-stream transform): $one"
  for g in $(seq 1 "$max_groups"); do
    c=$(cycles "$work/neon$g.s" "$cpu")
    awk -v g="$g" -v c="$c" -v one="$one" 'BEGIN {
      printf "  neon lanes, %d groups: %.2f per lane (%.2fx one stream)\n", g, c / (4 * g), one / (c / (4 * g)) }'
  done
  for s in $(seq 1 "$max_streams"); do
    c=$(cycles "$work/portable$s.s" "$cpu")
    awk -v s="$s" -v c="$c" -v one="$one" 'BEGIN {
      printf "  portable lanes, %d streams: %.2f per lane (%.2fx one stream)\n", s, c / s, one / (c / s) }'
  done
done
