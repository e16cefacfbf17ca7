#!/bin/sh
# The version of project(VERSION) in CMakeLists.txt is the package version.
# The two places that cannot take it from CMake must say the same:
# python/pyproject.toml and the newest entry of debian/changelog.
set -eu
cd "$(dirname "$0")/.."
project=$(sed -n 's/^project(telhid VERSION \([0-9.]*\) .*/\1/p' CMakeLists.txt)
python=$(sed -n 's/^version = "\(.*\)"$/\1/p' python/pyproject.toml)
debian=$(sed -n '1s/^telhid (\([^)]*\)).*/\1/p' debian/changelog)
fail=0
[ -n "$project" ] || { echo "no project(telhid VERSION ...) in CMakeLists.txt"; exit 1; }
[ "$python" = "$project" ] || { echo "python/pyproject.toml says '$python', CMakeLists.txt $project"; fail=1; }
[ "$debian" = "$project" ] || { echo "debian/changelog says '$debian', CMakeLists.txt $project"; fail=1; }
[ "$fail" = 0 ] && echo "version $project everywhere"
exit "$fail"
