#!/bin/sh
# Runs inside the clean root (tests/packages/stage.sh): installs the packages
# of /pkgtest/debs with apt-get, uses them as the ordinary user "tester",
# installs them again over themselves, removes them and checks that nothing
# of them is left.
set -eu
export DEBIAN_FRONTEND=noninteractive LC_ALL=C.UTF-8
T=/pkgtest
packages=$(cat $T/packages)
step() { echo "-- $*"; }
fail() { echo "FAILED: $*"; exit 1; }
files() { find /usr /etc -xdev ! -type d | LC_ALL=C sort; }

useradd --create-home tester
files >$T/before

step "apt-get install ./*.deb"
cd $T/debs
apt-get install -y -q --no-install-recommends ./*.deb >$T/apt.log 2>&1 || {
  cat $T/apt.log; fail "install"; }
cd /

as_user() { runuser -u tester -- env HOME=/home/tester "$@"; }
chmod 755 $T
cat >$T/user.sh <<'USER'
set -eu
T=/pkgtest
examples=/usr/share/doc/libtelhid-dev/examples
cd "$HOME"

echo "-- the C example with pkg-config"
cc -std=c11 -Wall -Wextra -Werror -o call_logger_pc $examples/call_logger.c \
  $(pkg-config --cflags --libs telhid)
sh $T/run_example.sh ./call_logger_pc $T/libvtel.so

echo "-- the C example with CMake (find_package(telhid 1.1))"
cmake -S $examples -B ex >ex.log 2>&1 && cmake --build ex >>ex.log 2>&1 || {
  cat ex.log; exit 1; }
sh $T/run_example.sh ./ex/call_logger $T/libvtel.so

echo "-- the Python package and its call logger"
python3 -c 'import telhid; print("library", telhid.library_version())'
printf 'plug sss1629 serial=PKG-1\nsleep 1500\nhandset up\nsleep 500\nhandset down\n' >phones.vtel
LD_PRELOAD=$T/libvtel.so VTEL_SCRIPT=$HOME/phones.vtel python3 $examples/call_logger.py 4 >py.out 2>py.err || {
  cat py.out py.err; exit 1; }
for want in 'event {"dev": 1, "event": "phone_attached", "value": "0"}' \
            'event {"dev": 1, "event": "handset_up"}' 'sent state_query to 1: ok'; do
  grep -qxF "$want" py.out || { echo "missing: $want"; cat py.out py.err; exit 1; }
done
grep -q '"serial": "PKG-1"' py.out || { echo "no serial"; cat py.out; exit 1; }

echo "-- telhid-monitor --help, man telsnd"
telhid-monitor --help >help.out 2>&1 || { cat help.out; exit 1; }
grep -q telhid-monitor help.out || { cat help.out; exit 1; }
man -P cat telsnd >man.out 2>man.err || { cat man.err; exit 1; }
grep -q "telhid $(pkg-config --modversion telhid)" man.out || { head man.out; exit 1; }
USER
as_user sh $T/user.sh || fail "use as an ordinary user"

step "apt-get install --reinstall ./*.deb"
cd $T/debs
apt-get install -y -q --reinstall --no-install-recommends ./*.deb >$T/apt.log 2>&1 || {
  cat $T/apt.log; fail "reinstall"; }
cd /
for p in $packages; do
  dpkg-query -W -f='${Status}\n' "$p" | grep -qx 'install ok installed' || fail "$p after reinstall"
done

step "apt-get purge"
# shellcheck disable=SC2086
apt-get purge -y -q $packages >$T/apt.log 2>&1 || { cat $T/apt.log; fail "purge"; }
for p in $packages; do
  if dpkg -L "$p" >/dev/null 2>&1; then fail "dpkg -L $p still lists files"; fi
done
files >$T/after
if ! diff -u $T/before $T/after; then fail "files left or changed under /usr or /etc (above)"; fi
echo "packages installed, used, reinstalled and removed cleanly"
