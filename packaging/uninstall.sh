#!/bin/sh
# Removes the files that "make install" listed in its manifest, then kivo's own directories
# once empty. The account, caches and log in the data directory are the owner's: they stay.
#
#   [DESTDIR=/stage] packaging/uninstall.sh BUILD_DIR/install_manifest.txt
# The manifest names the installed paths without DESTDIR, as the install had it.
set -eu
destdir="${DESTDIR:-}"
manifest="$1"
if [ ! -f "$manifest" ]; then
  echo "uninstall: $manifest not found: nothing was installed from this build tree" >&2
  exit 1
fi
dirs=""
while IFS= read -r path || [ -n "$path" ]; do
  [ -n "$path" ] || continue
  path="$destdir$path"
  if [ -e "$path" ] || [ -L "$path" ]; then
    echo "-- Removing: $path"
    rm -f "$path"
  fi
  dir=$(dirname "$path")
  case "$dir" in
    */kivo) dirs="$dirs $dir" ;;
  esac
done <"$manifest"
for dir in $dirs; do
  rmdir "$dir" 2>/dev/null || true
done
rm -f "$manifest"
