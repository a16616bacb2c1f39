#!/bin/sh
# Installs the Debian packages named as arguments that are missing (as root), or says which
# command to run as root and fails.
missing=""
for p in "$@"; do
    dpkg-query -W -f='${Status}\n' "$p" 2>/dev/null | grep -q 'install ok installed' \
        || missing="$missing $p"
done
[ -z "$missing" ] && exit 0
if [ "$(id -u)" = 0 ]; then
    echo "Installing:$missing"
    apt-get update && DEBIAN_FRONTEND=noninteractive apt-get install -y $missing
else
    echo "Missing packages. Run as root:"
    echo "  apt-get update && apt-get install -y$missing"
    exit 1
fi
