#!/usr/bin/env bash
# Installs every package needed to build, test, fuzz and demo this project.
# Idempotent: when everything is present it only runs dpkg-query and exits.
#   install-deps.sh              what building and the test stages need
#   install-deps.sh kernel-vm    also the test machine of the real-stack stage
#   install-deps.sh packages     also the Debian packaging tools (scripts/package.sh
#                                and the packages stage)
set -euo pipefail

PACKAGES=(
  build-essential g++ cmake pkg-config git
  libhidapi-dev libudev-dev libjsoncpp-dev libusb-1.0-0-dev
  libasound2-dev libasound2-plugins libmp3lame-dev libsqlite3-dev uuid-dev
  libcpp-httplib-dev libpq-dev postgresql
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  clang-14 clang-format-14 libclang-rt-14-dev
  alsa-utils sox lame python3 procps sqlite3
  chromium chromium-driver python3-selenium curl
  python3-setuptools python3-wheel python3-pip python3-venv python3-pytest
)

# Only the real-stack stage (tests/kernel/vm.sh): the emulator, the initramfs's
# shell, the module tools that resolve the kernel package's dependencies,
# and what builds the desktop guest's Debian system and disk.
KERNEL_VM_PACKAGES=(qemu-system-x86 busybox-static kmod udev mmdebstrap e2fsprogs)

# Only the packages (scripts/package.sh, tests/packages): building them, Debian's
# checks, and the clean root they are installed into.
PACKAGING_PACKAGES=(dpkg-dev debhelper dh-python pybuild-plugin-pyproject lintian mmdebstrap)

for group in "$@"; do
  case "$group" in
  kernel-vm) PACKAGES+=("${KERNEL_VM_PACKAGES[@]}") ;;
  packages) PACKAGES+=("${PACKAGING_PACKAGES[@]}") ;;
  *) echo "install-deps.sh: unknown group '$group'" >&2; exit 2 ;;
  esac
done

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if ((${#missing[@]})); then
  echo "installing: ${missing[*]}"
  SUDO=""
  if [ "$(id -u)" != 0 ]; then SUDO=sudo; fi
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi
