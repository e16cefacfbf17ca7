#!/usr/bin/env bash
# The packages stage: builds the Debian packages (scripts/package.sh, lintian
# included), installs them with apt-get into a clean Debian root made with
# mmdebstrap from the same package sources as this machine's apt, and there
# uses them as an application developer and a user would (in_root.sh).
# The root's tarball is cached under build/package-root/, one per package
# list and sources; the first run needs the network.
#
#   bash tests/packages/stage.sh       (as root; builds build/release's vtel)
set -euo pipefail
cd "$(dirname "$0")/../.."
ROOT=$PWD
JOBS=${JOBS:-$(nproc)}
PKG_DIR=$ROOT/build/packages
CACHE=$ROOT/build/package-root
start=$SECONDS

JOBS=$JOBS bash scripts/package.sh "$PKG_DIR"
echo "packages built and checked in $((SECONDS - start)) s"

# The virtual telephone the examples run against.
[ -f build/release/CMakeCache.txt ] ||
  cmake -S "$ROOT" -B build/release -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build/release -j "$JOBS" --target vtel >/dev/null

# The root: what building and running the examples needs, and what the
# packages depend on (so that installing them needs no download).
mapfile -t ours < <(for d in "$PKG_DIR"/*.deb; do dpkg-deb -f "$d" Package; done)
deps=$(for d in "$PKG_DIR"/*.deb; do dpkg-deb -f "$d" Depends; done |
  tr ',' '\n' | sed 's/|.*//; s/(.*)//; s/:any//; s/[[:space:]]//g' | sed '/^$/d')
list=$(printf '%s\n' passwd gcc libc6-dev make cmake pkg-config python3 man-db $deps |
  grep -vxF -f <(printf '%s\n' "${ours[@]}") | LC_ALL=C sort -u)
suite=$(. /etc/os-release && echo "$VERSION_CODENAME")
sources=(/etc/apt/sources.list.d/*.sources)
[ -s /etc/apt/sources.list ] && sources+=(/etc/apt/sources.list)
key=$( (echo "$suite"; echo "$list"; cat "${sources[@]}") | sha256sum | cut -c1-16)
tarball=$CACHE/root-$key.tar
if [ ! -f "$tarball" ]; then
  mkdir -p "$CACHE"
  rm -rf "$CACHE"/root-*.tar "$CACHE"/part-*.tar   # another list's: never used again
  echo "making the clean root ($(echo "$list" | wc -l) packages and their dependencies)"
  # mmdebstrap takes the format from the name: ".tar" last.
  mmdebstrap --quiet --variant=minbase --include="$(echo "$list" | paste -sd,)" \
    "$suite" "$CACHE/part-$key.tar" "${sources[@]}"
  mv "$CACHE/part-$key.tar" "$tarball"
fi

work=$(mktemp -d "$ROOT/build/package-root/run.XXXXXX")
trap 'rm -rf "$work"' EXIT
tar -C "$work" -xf "$tarball"
mkdir -p "$work/pkgtest/debs"
cp "$PKG_DIR"/*.deb "$work/pkgtest/debs/"
cp build/release/tools/vtel/libvtel.so tests/install/run_example.sh tests/packages/in_root.sh "$work/pkgtest/"
printf '%s\n' "${ours[@]}" >"$work/pkgtest/packages"

# A mount namespace of its own: the mounts go away with it, whatever happens.
unshare --mount --propagation private sh -euc '
  root=$1
  mount -t proc proc "$root/proc"
  mount --rbind /dev "$root/dev"
  # Nothing of this machine'"'"'s environment (compiler launchers, paths).
  env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root chroot "$root" /bin/sh /pkgtest/in_root.sh' sh "$work"
echo "packages stage passed in $((SECONDS - start)) s"
