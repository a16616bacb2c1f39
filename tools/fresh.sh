#!/bin/bash
# Proves that a newcomer's machine is enough: a minimal Debian 12 root made with debootstrap,
# with make and git only, gets a clone of the current commit and runs the README's two
# commands, "make demo" and "make test", in private mount and pid namespaces. Reports what
# passed, how long it took, and how many packages and how much disk the set-up added.
#
#   tools/fresh.sh                  the whole run (20-40 minutes on a loaded machine)
#   FRESH_CMDS="make demo" tools/fresh.sh      only these commands
#   FRESH_CACHE=/some/dir ...       where the base root and the runs live
#                                   (default /var/cache/kivo-fresh)
#   FRESH_KEEP=1 ...                keeps the run's root for a look afterwards
#
# The base root (debootstrap --variant=minbase plus make and git) is made once and cached;
# each run works on an overlay of it, so nothing a run installs reaches the cache.
# Needs root: debootstrap, mounts and chroot.
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
self="$(readlink -f "$0")"

CACHE="${FRESH_CACHE:-/var/cache/kivo-fresh}"
MIRROR="${FRESH_MIRROR:-http://deb.debian.org/debian}"
SUITE=bookworm
CMDS="${FRESH_CMDS:-make demo && make test}"
BASE="$CACHE/base-$SUITE"

log() { echo "fresh: $*"; }

# --------------------------------------------------------------------------------------------
# Inside the private mount and pid namespaces: the overlay, the chroot, the commands.
# --------------------------------------------------------------------------------------------
inside() {
  run="$1" commit="$2"
  root="$run/root"
  mkdir -p "$run/upper" "$run/work" "$root"
  mount -t overlay kivofresh -o "lowerdir=$BASE,upperdir=$run/upper,workdir=$run/work" "$root"
  mount -t proc proc "$root/proc"
  mount --rbind /sys "$root/sys"
  mount --make-rslave "$root/sys"
  mount --rbind /dev "$root/dev"
  mount --make-rslave "$root/dev"
  [ -e /dev/net/tun ] || echo "fresh: warning: this machine has no /dev/net/tun" >&2
  # The test fixtures mount their own /run/netns and /tmp/kivonet; /tmp and /run start empty.
  mount -t tmpfs -o mode=1777 kivofreshtmp "$root/tmp"
  mount -t tmpfs -o mode=0755 kivofreshrun "$root/run"
  cp -L /etc/resolv.conf "$root/etc/resolv.conf"
  # Downloaded packages are kept between runs (not counted in the set-up's size).
  mkdir -p "$CACHE/apt-archives/partial"
  mount --bind "$CACHE/apt-archives" "$root/var/cache/apt/archives"

  git clone -q "$here" "$root/root/kivo"
  git -C "$root/root/kivo" checkout -q "$commit"

  # shellcheck disable=SC2016 # dpkg-query's own ${field} syntax
  before_pkgs=$(chroot "$root" dpkg-query -W -f='${db:Status-Abbrev}\n' | grep -c '^ii')
  before_kb=$(chroot "$root" du -sxk --exclude=/root/kivo / 2>/dev/null | cut -f1)

  start=$(date +%s)
  status=0
  # A login-like environment: what a newcomer has after "su -", not this machine's.
  chroot "$root" /usr/bin/env -i HOME=/root TERM=dumb LANG=C.UTF-8 \
    PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin \
    /bin/bash -c "cd /root/kivo && $CMDS" || status=$?
  took=$(( $(date +%s) - start ))

  # shellcheck disable=SC2016 # dpkg-query's own ${field} syntax
  after_pkgs=$(chroot "$root" dpkg-query -W -f='${db:Status-Abbrev}\n' | grep -c '^ii')
  # The set-up's size: the packages' files (apt's downloaded archives, on their own mount,
  # and the build trees not counted).
  after_kb=$(chroot "$root" du -sxk --exclude=/root/kivo / 2>/dev/null | cut -f1)
  {
    echo "commands:       $CMDS"
    echo "exit status:    $status"
    echo "duration:       ${took} s"
    echo "packages:       $before_pkgs in the base root, $after_pkgs after ($((after_pkgs - before_pkgs)) added)"
    echo "disk:           $((before_kb / 1024)) MiB in the base root, $((after_kb / 1024)) MiB after ($(((after_kb - before_kb) / 1024)) MiB added)"
  } >"$run/report"
  return "$status"
}

if [ "${1:-}" = --inside ]; then
  shift
  inside "$@"
  exit
fi

# --------------------------------------------------------------------------------------------
# Outside: the base root once, then one run on an overlay of it.
# --------------------------------------------------------------------------------------------
if [ "$(id -u)" != 0 ]; then
  echo "fresh: needs root (debootstrap, mounts, chroot)" >&2
  exit 1
fi
commit=$(git -C "$here" rev-parse HEAD)
if [ -n "$(git -C "$here" status --porcelain --untracked-files=no)" ]; then
  log "note: uncommitted changes are not in the run, which uses commit $commit"
fi

mkdir -p "$CACHE"
if [ ! -e "$BASE/.complete" ]; then
  log "making the base root in $BASE (debootstrap $SUITE, minbase, make and git)"
  rm -rf "$BASE"
  debootstrap --variant=minbase --include=make,git "$SUITE" "$BASE" "$MIRROR" \
    >"$CACHE/debootstrap.log" 2>&1 || {
    echo "fresh: debootstrap failed, see $CACHE/debootstrap.log" >&2
    exit 1
  }
  # apt inside the root asks the same mirror, with the security and update suites.
  cat >"$BASE/etc/apt/sources.list" <<EOF
deb $MIRROR $SUITE main
deb $MIRROR $SUITE-updates main
deb http://deb.debian.org/debian-security $SUITE-security main
EOF
  touch "$BASE/.complete"
fi

run="$CACHE/run-$(date +%Y%m%d-%H%M%S)"
mkdir -p "$run"
log "commit $commit in $run/root, running: $CMDS (output in $run/output)"
set +e
unshare --mount --pid --fork --propagation private "$self" --inside "$run" "$commit" \
  2>&1 | tee "$run/output"
status=${PIPESTATUS[0]}
set -e
echo
if [ -f "$run/report" ]; then
  sed 's/^/fresh: /' "$run/report"
else
  log "the run ended before its report (status $status)"
fi
if [ -z "${FRESH_KEEP:-}" ]; then
  rm -rf "$run/upper" "$run/work" "$run/root"
fi
if [ "$status" = 0 ]; then
  log "PASSED"
else
  log "FAILED (status $status)"
fi
exit "$status"
