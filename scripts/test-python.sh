#!/usr/bin/env bash
# The Python package and the examples, against a build tree (default
# build/release): the package is installed into a throw-away virtual
# environment with Debian's setuptools (no network), its tests run under
# Debian's pytest with the virtual telephone preloaded, and the examples are
# built and run against virtual telephones.
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD
BUILD=$(realpath "${1:-build/release}")
PY=/usr/bin/python3   # Debian's interpreter: its setuptools and pytest

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# A copy: building in place would leave build/ and *.egg-info in the tree.
cp -r "$ROOT/python" "$work/src"
$PY -m venv --system-site-packages "$work/venv"
"$work/venv/bin/pip" install -q --no-index --no-build-isolation "$work/src"

export TELHID_TEST_LIBRARY="$BUILD/lib/manager/libtelhid.so.1"
export TELHID_TEST_VTELCTL="$BUILD/tools/vtel/vtelctl"
export TELHID_TEST_TELSND="$BUILD/telsnd/telsnd"
export TELHID_TEST_VSND="$BUILD/tools/vsnd/libasound_module_pcm_vsnd.so"
[ -e "$TELHID_TEST_VSND" ] || TELHID_TEST_VSND=$(find "$BUILD/tools/vsnd" -name '*.so' | head -n1)
export VTEL_CONTROL="$work/vtel.sock"
# The package is imported from the environment, not from the source folder.
(cd "$work" && LD_PRELOAD="$BUILD/tools/vtel/libvtel.so" \
  "$work/venv/bin/python" -m pytest -q -p no:cacheprovider "$ROOT/python/tests")
