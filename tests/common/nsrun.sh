#!/bin/sh
# Runs a test binary inside the private namespace that CTest's unshare made:
# loopback up, and a private tmpfs on /tmp/kivonet so the machine's pid file is never touched.
set -e
ip link set lo up
mkdir -p /tmp/kivonet
mount -n -t tmpfs -o mode=0755,size=4m kivotest /tmp/kivonet
# Named namespaces made by a test live in a private /run/netns, never the machine's.
mkdir -p /run/netns
mount -n -t tmpfs -o mode=0755,size=1m kivonetns /run/netns
exec "$@"
