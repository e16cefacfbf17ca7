#!/bin/sh
# Runs the call_logger example against virtual telephones and checks what
# it prints: the events in identifiers, which telephone it is, the state
# query answering each hook change, and nothing else on standard output.
# Usage: run_example.sh CALL_LOGGER LIBVTEL
set -eu
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
cat > "$dir/phones.vtel" <<'SCRIPT'
plug sss1629 serial=EX-1
sleep 1500
handset up
sleep 800
key 5
sleep 300
handset down
SCRIPT
# A sanitizer build's runtime must come first among the preloaded libraries.
runtime=$(ldd "$1" | awk '/lib[at]san\.so/ { print $3; exit }')
LD_PRELOAD="${runtime:+$runtime }$2" VTEL_SCRIPT="$dir/phones.vtel" "$1" 5 > "$dir/out" 2> "$dir/err" || {
  echo "call_logger failed"; cat "$dir/out" "$dir/err"; exit 1; }
fail=0
for want in '^event {"dev":1,"event":"phone_attached","value":"0"}$' \
            '^phone 1 is {.*"serial":"EX-1"' \
            '^event {"dev":1,"event":"handset_up"}$' \
            '^sent state_query to 1: ok$' \
            '^event {"dev":1,"event":"state_query","value":"idle"}$' \
            '^event {"dev":1,"event":"key","value":"key_5"}$' \
            '^event {"dev":1,"event":"handset_down"}$' \
            '^done$'; do
  grep -q "$want" "$dir/out" || { echo "missing: $want"; fail=1; }
done
# Only its own lines: the library's log stays off standard output.
if grep -v -E '^(event |phone |sent |done$)' "$dir/out"; then
  echo "unexpected lines above on standard output"; fail=1
fi
[ "$fail" = 0 ] || { echo "--- stdout"; cat "$dir/out"; echo "--- stderr"; cat "$dir/err"; exit 1; }
echo "call_logger example: ok"
