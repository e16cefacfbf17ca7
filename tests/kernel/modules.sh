# Sourced by vm.sh and desktop.sh: puts kernel modules, with everything
# they depend on, into a root file system for the test machines.

# copy_modules TREE KVER DEST MODULE...: TREE is the unpacked kernel
# package. Ends with depmod on DEST, so that busybox's or kmod's modprobe
# finds them there. Returns 1 (with the reason on stderr) for a module the
# package does not have.
copy_modules() {
  local tree=$1 kver=$2 dest=$3 m f deps
  shift 3
  for m in "$@"; do
    deps=$(modprobe -d "$tree" -S "$kver" --show-depends "$m" 2>&1) || {
      echo "module $m missing from the kernel package: $deps" >&2
      return 1
    }
    for f in $(awk '$1 == "insmod" { print $2 }' <<<"$deps"); do
      mkdir -p "$dest/$(dirname "${f#"$tree"}")" && cp -n "$f" "$dest/${f#"$tree"}" || return 1
    done
  done
  mkdir -p "$dest/lib/modules/$kver" &&
    cp "$tree/lib/modules/$kver"/modules.{order,builtin,builtin.modinfo} "$dest/lib/modules/$kver/" &&
    depmod -b "$dest" "$kver"
}
