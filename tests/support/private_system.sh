# Sourced by the scripts that run the real programs on the system's fixed
# paths (scripts/demo, tests/operator): gives a process that has a mount
# namespace of its own (unshare --mount --propagation private) a system of
# its own, so that nothing of the machine's /, /etc, /opt or /var is
# written.
#
#   private_system SCRATCH TREE...
#
# The root becomes a tmpfs of the real root's directories and links (the
# host identity file the real library makes directly in "/" stays there);
# /etc a tmpfs of links to the real entries, so that files can be added
# (the real /etc is bound at SCRATCH/realetc); /opt and /var empty tmpfs.
# Each TREE (the checkout, the build tree), when it lies below /opt or /var,
# is bound back at its own path. SCRATCH: an empty directory outside /etc,
# /opt and /var.
private_system() {
  local s=$1 e n f i t
  shift
  mkdir "$s/rootfs" && mount -t tmpfs zebsystem "$s/rootfs" && mkdir "$s/rootfs/root"
  mount --bind "$s/rootfs/root" "$s/rootfs/root"
  for e in /* /.[!.]*; do
    n=${e#/}
    if [ -L "$e" ]; then ln -s "$(readlink "$e")" "$s/rootfs/root/$n"
    elif [ -d "$e" ]; then mkdir "$s/rootfs/root/$n" && mount --rbind "$e" "$s/rootfs/root/$n"
    fi
  done
  cd "$s/rootfs/root" && pivot_root . . && umount -l . && cd /
  umount -l "$s/rootfs"
  mkdir "$s/realetc"
  mount --bind /etc "$s/realetc"
  mount -t tmpfs zebsystem /etc
  for f in "$s"/realetc/* "$s"/realetc/.[!.]*; do [ -e "$f" ] && ln -s "$f" /etc/; done
  i=0
  for t in "$@"; do
    mkdir -p "$s/held/$i" && mount --rbind "$t" "$s/held/$i"
    i=$((i + 1))
  done
  mount -t tmpfs -o mode=0755 zebsystem /opt
  mount -t tmpfs -o mode=0755 zebsystem /var
  i=0
  for t in "$@"; do
    [ "$(stat -c %d:%i "$t" 2>/dev/null)" = "$(stat -c %d:%i "$s/held/$i")" ] ||
      { mkdir -p "$t" && mount --rbind "$s/held/$i" "$t"; }
    i=$((i + 1))
  done
  mkdir -p /var/tmp && chmod 1777 /var/tmp
}

# Releases the real /etc bound in the scratch directory (the other mounts
# go with the namespace), so that the directory can be removed afterwards.
leave_private_system() {
  umount -l "$1/realetc" 2>/dev/null || true
}
