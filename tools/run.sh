#!/bin/bash
# Runs kivo in the console inside a private network and mount namespace, with the stand-in
# update service on loopback answering for the account "myhost" / "secret".
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
kivo="$(readlink -f "$1")"
if [ "$(id -u)" != 0 ]; then
  echo "kivo needs a private network namespace and raw packet sockets: run as root (sudo make run)."
  exit 1
fi
work="$(mktemp -d /tmp/kivorun.XXXXXX)"
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/bin" "$work/standin"
cp "$kivo" "$work/bin/kivo"
digest=$(printf %s secret | md5sum | cut -d' ' -f1)
cat > "$work/standin/config.json" <<JSON
{"ipv4": "192.0.2.10", "ipv6": "2001:db8::10",
 "accounts": [{"host": "myhost", "digest": "$digest", "host_id": "h7", "macs": []}]}
JSON
cat > "$work/hosts" <<HOSTS
127.0.0.1 localhost
127.0.0.1 ipv4.kivo.example
::1 ipv6.kivo.example
1.1.1.1 h7.dyn.kivo.example
HOSTS
echo "kivo in a private namespace; the stand-in service knows host name 'myhost', password 'secret'."
echo "Ctrl-C ends it."
unshare --net --mount --propagation private bash -c '
  set -e
  ip link set lo up
  mkdir -p /tmp/kivonet
  mount -n -t tmpfs -o mode=0755,size=4m kivorun /tmp/kivonet
  mount -n --bind "$1/hosts" /etc/hosts
  /usr/bin/python3 "$2" --state "$1/standin" --listen 127.0.0.1:80 --listen "[::1]:80" &
  standin=$!
  trap "kill $standin 2>/dev/null" EXIT
  while [ ! -e "$1/standin/port" ]; do sleep 0.1; done
  "$1/bin/kivo" -r -l info
' kivorun "$work" "$here/tests/standin/standin.py"
