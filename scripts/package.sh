#!/usr/bin/env bash
# Builds the Debian packages (libtelhid1, libtelhid-dev, telhid-tools, telsnd,
# python3-telhid) from this tree into a folder and checks them with lintian.
#   bash scripts/package.sh [OUT]     default OUT: build/packages
# Options (environment):
#   PACKAGE_CHECK=1    also build and run the test suite inside the package
#                      build (off by default: scripts/test.sh runs the suites)
#   PACKAGE_LINTIAN=0  skip lintian
#   JOBS=N             parallel build jobs (default: the number of cores)
# Install the result with `apt install ./OUT/*.deb`. Works on its own (it
# installs the build dependencies it needs) and leaves the tree untouched:
# the build runs on a copy of the tracked and new files under OUT/.
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD
OUT=$(realpath -m "${1:-build/packages}")
JOBS=${JOBS:-$(nproc)}

bash scripts/install-deps.sh packages
sh scripts/check-version.sh

version=$(dpkg-parsechangelog -l debian/changelog -S Version)
src=$OUT/src/telhid-$version
rm -rf "$OUT"
mkdir -p "$src"
# The files git knows about, committed or not (a clone's or a work tree's),
# never build leftovers.
if git -C "$ROOT" rev-parse --is-inside-work-tree >/dev/null 2>&1; then
  git -C "$ROOT" ls-files -z --cached --others --exclude-standard |
    (cd "$ROOT" && xargs -0 -r sh -c 'for f; do [ -e "$f" ] && printf "%s\0" "$f"; done' sh) |
    tar -C "$ROOT" --null -T - -cf - | tar -C "$src" -xf -
else
  tar -C "$ROOT" --exclude=./build --exclude=./.git -cf - . | tar -C "$src" -xf -
fi

options="parallel=$JOBS"
[ "${PACKAGE_CHECK:-0}" = 1 ] || options+=" nocheck"
echo "building the packages of telhid $version ($options)"
# Debian's own interpreters and tools only (not a python3 of /usr/local or a
# version manager found earlier on PATH).
(cd "$src" && PATH=/usr/sbin:/usr/bin:/sbin:/bin DEB_BUILD_OPTIONS="$options" \
  dpkg-buildpackage -us -uc -b >"$OUT/build.log" 2>&1) || {
  tail -n 80 "$OUT/build.log"; echo "package build failed (whole log: $OUT/build.log)"; exit 1; }
mv "$OUT"/src/*.deb "$OUT"/src/*.changes "$OUT"/src/*.buildinfo "$OUT/"
rm -rf "$OUT/src"

if [ "${PACKAGE_LINTIAN:-1}" = 1 ]; then
  # Debian's own checks: no error and no warning; an override in debian/
  # says why it is there.
  lintian --fail-on error,warning --tag-display-limit 0 "$OUT"/*.changes
fi
ls -l "$OUT"/*.deb
