#!/bin/sh
# Writes the Debian symbols file of libtelhid1 from the library's version
# script: every exported name in its version node, with the node's version
# as the first package version that has it (TELHID_1.1 -> 1.1).
#   sh scripts/symbols-from-map.sh > debian/libtelhid1.symbols
# The file is committed: it records what the library has promised. Building
# the packages compares the built library with it and fails on any
# difference, so a name lost from the version script stops the build; a name
# added there is added here by running this again.
set -eu
cd "$(dirname "$0")/.."
map=lib/manager/telhid.map
# The SONAME's number is the major version (lib/manager/CMakeLists.txt).
major=$(sed -n 's/^project(telhid VERSION \([0-9]*\)\..*/\1/p' CMakeLists.txt)
[ -n "$major" ] || { echo "no project(VERSION) in CMakeLists.txt" >&2; exit 1; }
echo "libtelhid.so.$major libtelhid$major #MINVER#"
echo "* Build-Depends-Package: libtelhid-dev"
sed 's|/\*.*\*/||' "$map" | awk '
  /^[ \t]*[A-Za-z_][A-Za-z0-9_.]*[ \t]*\{/ {
    node = $1; sub(/\{.*/, "", node); global = 0
    version = node; sub(/^[^_]*_/, "", version)
    print " " node "@" node " " version
    next
  }
  /global:/ { global = 1; next }
  /local:/ { global = 0; next }
  /^[ \t]*\}/ { node = ""; next }
  node != "" && global && /;/ { name = $1; sub(/;.*/, "", name); print " " name "@" node " " version }'
