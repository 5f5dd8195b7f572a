#!/usr/bin/env bash
# Installs the Python module with pip, as a user of Debian's python3 would,
# into a throwaway venv that sees the system's packages (setuptools, wheel,
# pytest), with no package index; then runs the module's tests there, from
# outside the tree, against pmd5-batch of the release build.
#
#   python/pip_test.sh   (after cmake --workflow --preset test)
set -euo pipefail
cd "$(dirname "$0")/.."
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

/usr/bin/python3 -m venv --system-site-packages "$work/venv"
"$work/venv/bin/pip" install --quiet --no-build-isolation --no-index .
installed=$(cd "$work" && venv/bin/python -c 'import pmd5; print(pmd5.__file__)')
[[ $installed == "$work/venv/"* ]]
(cd "$work" && PMD5_BATCH="$OLDPWD/build/release/pmd5-batch" \
  venv/bin/python -m pytest -q -p no:cacheprovider "$OLDPWD/python/tests")
