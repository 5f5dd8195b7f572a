#!/usr/bin/env bash
# The Python module's tests (python/tests: the hostile-caller table, the
# property tests, the Dask cluster, and the rest) with
# the module built under AddressSanitizer and UndefinedBehaviorSanitizer,
# run by Debian's /usr/bin/python3 with the sanitizers' run-time libraries
# preloaded (gcc -print-file-name=libasan.so, libubsan.so) and leak detection
# off: the interpreter's own allocations at exit are not the module's.
# Builds only what the tests need in build/sanitize (the sanitize preset),
# and so is quick after `cmake --workflow --preset sanitize`.
#
#   python/sanitize_test.sh                     as CI runs it
#   PMD5_PROPERTY_EXAMPLES=5000 python/sanitize_test.sh   the long form
set -euo pipefail
cd "$(dirname "$0")/.."
cmake --preset sanitize >/dev/null
# The module for the interpreter that runs the tests (a copy for Debian's
# python3 when the python3 on PATH lacks pytest), and the C++ tool the tests
# compare with.
module=pmd5_python
# grep reads the whole list: with -q it could stop early, and the build's
# broken pipe would fail the pipeline.
if cmake --build build/sanitize --target help |
  grep pmd5_python_for_tests >/dev/null; then
  module=pmd5_python_for_tests
fi
nice -n 10 cmake --build build/sanitize --target pmd5-batch "$module"
# ctest gives the tests the preload and the options (python/CMakeLists.txt).
ctest --test-dir build/sanitize -R '^python_' --output-on-failure \
  --no-tests=error
