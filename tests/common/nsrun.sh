#!/bin/sh
# Runs a test binary inside the private namespace that CTest's unshare made:
# loopback up, and a private tmpfs on /tmp/kivonet so the machine's pid file is never touched.
set -e
ip link set lo up
mkdir -p /tmp/kivonet
# A writable hosts file of our own over /etc/hosts: the service's names lead to loopback.
# It lives in a small tmpfs that the bind mount alone keeps alive once its first mount point
# is given back to the tmpfs below.
mount -n -t tmpfs -o mode=0755,size=64k kivohosts /tmp/kivonet
cat >/tmp/kivonet/hosts <<'HOSTS'
127.0.0.1 localhost
::1 localhost6
127.0.0.1 ipv4.kivo.example
::1 ipv6.kivo.example
HOSTS
mount -n --bind /tmp/kivonet/hosts /etc/hosts
umount -n /tmp/kivonet
mount -n -t tmpfs -o mode=0755,size=4m kivotest /tmp/kivonet
# Named namespaces made by a test live in a private /run/netns, never the machine's.
mkdir -p /run/netns
mount -n -t tmpfs -o mode=0755,size=1m kivonetns /run/netns
exec "$@"
