#!/bin/sh
# The programs that docs/developing.md runs from the build tree after
# `bash scripts/demo.sh` (its section on virtual telephones) are among the
# targets that scripts/demo.sh builds.
# usage: check_demo_builds.sh SOURCE_DIR
set -eu
src=$1
targets=$(sed -n 's/.*--target \([^;]*\);.*/\1/p' "$src/scripts/demo.sh")
[ -n "$targets" ] || { echo "no target list found in scripts/demo.sh"; exit 1; }
section=$(sed -n '/^## Virtual telephones/,/^## /p' "$src/docs/developing.md")
status=0
# shellcheck disable=SC2016 # the pattern is a literal $B
for prog in $(printf '%s\n' "$section" | grep -o '\$B/tools/[a-z]*/[A-Za-z_.-]*' | sed 's|.*/||' | sort -u); do
  case $prog in
    lib*.so) target=${prog#lib}; target=${target%.so} ;;
    *) target=$prog ;;
  esac
  # libvtel.so comes with telhid-demo, which links it.
  if [ "$target" = vtel ]; then target=telhid-demo; fi
  case " $targets " in
    *" $target "*) ;;
    *) echo "docs/developing.md runs $prog, which scripts/demo.sh does not build"; status=1 ;;
  esac
done
exit $status
