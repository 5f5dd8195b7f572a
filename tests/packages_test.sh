#!/usr/bin/env bash
# Checks the Debian packages and the shared library as their users meet them:
# lintian on both packages; both unpacked into a throwaway root, where the
# unpacked pmd5 runs; and a small consumer built and run three ways, with
# pkg-config and with find_package against that root, and against a shared
# build of the library. Nothing is installed into the machine's own /usr.
#
#   tests/packages_test.sh   (after cmake --workflow --preset package)
set -euo pipefail
cd "$(dirname "$0")/.."
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
expected=tests/consumer/expected.txt

debs=(build/package/pmd5_*.deb build/package/libpmd5-dev_*.deb)
echo "--- lintian"
lintian --allow-root --fail-on error "${debs[@]}"

root="$work/root"
for deb in "${debs[@]}"; do
  dpkg-deb -x "$deb" "$root"
done
echo "--- unpacked pmd5"
test "$("$root/usr/bin/pmd5" hello 1f)" = c7d95aae045c9c7a402bc30592320e71
printf 'hello\n' | "$root/usr/bin/pmd5-batch" 1f | grep -qx c7d95aae045c9c7a402bc30592320e71
printf 'hello' | "$root/usr/bin/pmd5sum" -p 1f | grep -qx 'c7d95aae045c9c7a402bc30592320e71  -'

echo "--- consumer with pkg-config"
libdir=$(dirname "$(find "$root" -name pmd5.pc)")
flags=$(PKG_CONFIG_SYSROOT_DIR="$root" PKG_CONFIG_LIBDIR="$libdir" \
  pkg-config --cflags --libs pmd5)
# shellcheck disable=SC2086 # the flags are words
g++ -std=c++20 tests/consumer/consumer.cpp $flags -o "$work/consumer-pc"
"$work/consumer-pc" | diff - "$expected"

echo "--- consumer with find_package"
cmake -S tests/consumer -B "$work/consumer-cmake" -G Ninja \
  -DCMAKE_PREFIX_PATH="$root/usr" >/dev/null
cmake --build "$work/consumer-cmake" >/dev/null
"$work/consumer-cmake/consumer" | diff - "$expected"

echo "--- consumer of the shared library"
cmake -S . -B "$work/shared" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DBUILD_SHARED_LIBS=ON -DPMD5_BUILD_TESTS=OFF >/dev/null
cmake --build "$work/shared" >/dev/null
cmake --install "$work/shared" --prefix "$work/shared-root" --component dev \
  >/dev/null
library=$(find "$work/shared-root" -name 'libpmd5.so.*.*.*')
# grep -q ends at the first match, which may be before the program before
# it has written the rest; under pipefail that program's SIGPIPE would fail
# the check, so the programs write to a string instead.
grep -q 'SONAME.*\[libpmd5\.so\.1\]' <<<"$(readelf -d "$library")"
test -L "$(dirname "$library")/libpmd5.so"
# Only the public functions of the installed headers are exported.
exported=$(nm -D --defined-only -C "$library" | awk '{ $1 = $2 = ""; print }')
unexpected=$(grep -v -E '^ *pmd5::(md5_init|md5_update|md5_final|md5_update_many|md5_digest_many|md5_digest|hex_digest)\(' \
  <<<"$exported" || true)
if [[ -n "$unexpected" ]]; then
  echo "the shared library exports more than its API:" >&2
  echo "$unexpected" >&2
  exit 1
fi
cmake -S tests/consumer -B "$work/consumer-shared" -G Ninja \
  -DCMAKE_PREFIX_PATH="$work/shared-root" >/dev/null
cmake --build "$work/consumer-shared" >/dev/null
grep -q 'libpmd5\.so\.1 ' <<<"$(ldd "$work/consumer-shared/consumer")"
"$work/consumer-shared/consumer" | diff - "$expected"
echo "packages, pkg-config, find_package and the shared library: all good"
