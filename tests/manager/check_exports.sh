#!/bin/sh
# The library's dynamic symbols must be exactly what its version script
# exports, each in its own version node (an application built against 1.0
# binds to hid_server_start@TELHID_1.0). Anything else (a C++ symbol of a
# linked-in archive, a dependency's function) fails, and so does a name the
# script lists that the library does not define.
# Usage: check_exports.sh LIBRARY VERSION_SCRIPT
set -eu
# NAME@@NODE for every name in a "global:" part of a node of the script.
expected=$(sed 's|/\*.*\*/||' "$2" | awk '
  /^[ \t]*[A-Za-z_][A-Za-z0-9_.]*[ \t]*\{/ { node = $1; sub(/\{.*/, "", node); global = 0; next }
  /global:/ { global = 1; next }
  /local:/ { global = 0; next }
  /^[ \t]*\}/ { node = ""; next }
  node != "" && global && /;/ { name = $1; sub(/;.*/, "", name); print name "@@" node }' |
  LC_ALL=C sort)
[ -n "$expected" ] || { echo "no exported names found in $2"; exit 1; }
# Type "A" lines are the version nodes themselves.
actual=$(nm -D --defined-only "$1" | awk '$2 != "A" { print $3 }' | LC_ALL=C sort)
if [ "$actual" != "$expected" ]; then
  echo "export list of $1 differs from $2:"
  echo "--- expected"; echo "$expected"
  echo "--- actual"; echo "$actual"
  exit 1
fi
echo "exports as expected: $(echo "$actual" | tr '\n' ' ')"
