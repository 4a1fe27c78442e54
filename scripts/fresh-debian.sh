#!/usr/bin/env bash
# Runs one of the README's commands on a fresh, minimal Debian system (a
# chroot), the way a new user of an older workstation would:
#
#   scripts/fresh-debian.sh bullseye ./scripts/test.sh
#   scripts/fresh-debian.sh bookworm ./scripts/run-virtual.sh
#
# The first call for a release makes a pristine minbase system with git and
# sudo in $QUORLIN_FRESH_ROOT (default /var/tmp/quorlin-fresh), from the Debian
# mirror this machine's apt uses. Every call copies it, clones the committed
# HEAD of this repo into the copy, runs the command there as root and prints
# its exit status and wall time; the copy is removed afterwards unless
# QUORLIN_FRESH_KEEP=1. QUORLIN_JOBS passes on. Needs root and debootstrap.
# Nothing here runs in CI: it downloads a whole system.
set -euo pipefail
source "$(dirname "$0")/lib.sh"

release=${1:?usage: fresh-debian.sh RELEASE COMMAND...}
shift
[ $# -gt 0 ] || { echo "usage: fresh-debian.sh RELEASE COMMAND..." >&2; exit 2; }
[ "$(id -u)" -eq 0 ] || { echo "fresh-debian.sh: chroot needs root" >&2; exit 1; }
need_packages debootstrap git

top=${QUORLIN_FRESH_ROOT:-/var/tmp/quorlin-fresh}
pristine="$top/$release"
if [ ! -f "$pristine/.quorlin-pristine" ]; then
  mirror=$(debian_mirror)
  echo "making a minimal $release in $pristine from $mirror" >&2
  rm -rf "$pristine"
  mkdir -p "$top"
  debootstrap --variant=minbase --include=git,sudo,ca-certificates "$release" "$pristine" "$mirror" \
    >"$pristine.log" 2>&1 || {
    tail -n 20 "$pristine.log" >&2
    echo "debootstrap failed; the whole log is in $pristine.log" >&2
    exit 1
  }
  touch "$pristine/.quorlin-pristine"
fi

run=$(mktemp -d "$top/$release-run.XXXXXX")
cleanup() {
  # Lazily, and only what this run mounted: /dev and /sys are the host's.
  for mount in sys dev proc; do
    mountpoint -q "$run/root/$mount" && umount -R -l "$run/root/$mount"
  done
  [ "${QUORLIN_FRESH_KEEP:-0}" = 1 ] && { echo "kept $run/root" >&2; return; }
  rm -rf --one-file-system "$run"
}
trap cleanup EXIT
cp -a "$pristine" "$run/root"
mount -t proc proc "$run/root/proc"
mount --rbind /dev "$run/root/dev"
mount --make-rslave "$run/root/dev"
mount --rbind /sys "$run/root/sys"
mount --make-rslave "$run/root/sys"
cp /etc/resolv.conf "$run/root/etc/resolv.conf"
git clone -q "$QUORLIN_ROOT" "$run/root/root/quorlin"

echo "--- $release: $* (in $run/root/root/quorlin)" >&2
start=$SECONDS
status=0
# A login shell with nothing of this machine's environment but the job count.
chroot "$run/root" /usr/bin/env -i HOME=/root TERM="${TERM:-dumb}" QUORLIN_JOBS="$QUORLIN_JOBS" \
  /bin/bash -lc 'cd /root/quorlin && exec "$@"' bash "$@" || status=$?
echo "--- $release: $* ended with status $status after $((SECONDS - start)) s" >&2
exit "$status"
