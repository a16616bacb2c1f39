#!/bin/bash
# The demo: the real kivo against a stand-in of the update service and a simulated LAN, inside
# private namespaces, so nothing leaves the machine. It answers kivo's first-start prompts,
# then changes the router's public IPv4 address, its public IPv6 address and one LAN device's
# address, and shows iteration by iteration what the service received beside kivo's own log.
# It ends by itself in well under a minute; Ctrl-C ends it at once.
#
#   tools/demo.sh [BUILD_DIR]   builds kivo with a 3-second interval in BUILD_DIR-demo
#   KIVO_DEMO_BIN=path/to/kivo tools/demo.sh      runs that binary instead
# shellcheck disable=SC2317 # functions run through traps and poll
set -uo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
self="$here/tools/demo.sh"

HOST=myhost
PASSWORD=secret
HOST_ID=h7
V4_OLD=192.0.2.10 V4_NEW=192.0.2.11
V6_OLD=2001:db8::10 V6_NEW=2001:db8::11
MAC1=02:00:00:00:00:01 ADDR1=2001:db8:1::11 ADDR1_NEW=2001:db8:1::21
MAC2=02:00:00:00:00:02 ADDR2=2001:db8:2::12

if [ -t 1 ]; then B=$'\e[1m' D=$'\e[2m' N=$'\e[0m'; else B="" D="" N=""; fi

# --------------------------------------------------------------------------------------------
# Inside the namespaces: the router, the stand-in, two LAN devices and kivo.
# --------------------------------------------------------------------------------------------
router() {
  work="$1"
  pids=()
  # Ctrl-C is the outer script's business: as the first process of this pid namespace the
  # shell ignores it, and the outer script ends the namespace with all that runs in it.
  trap stop_all EXIT

  fail() {
    echo "demo: $*" >&2
    if [ -s "$work/kivo.out" ]; then
      echo "--- kivo's console output:" >&2
      tail -n 20 "$work/kivo.out" >&2
    fi
    exit 1
  }
  poll() { # poll SECONDS COMMAND...: runs COMMAND every 0.1 s until it succeeds
    local tries=$(($1 * 10))
    shift
    while ! "$@"; do
      tries=$((tries - 1))
      [ "$tries" -gt 0 ] || return 1
      sleep 0.1
    done
  }

  ip link set lo up || fail "cannot bring up loopback"
  mount -n -t tmpfs -o mode=0755,size=4m kivodemo /tmp/kivonet || fail "cannot mount /tmp/kivonet"
  cat > "$work/hosts" <<EOF
127.0.0.1 localhost
::1 localhost ip6-localhost
127.0.0.1 ipv4.kivo.example
::1 ipv6.kivo.example
1.1.1.1 $HOST_ID.dyn.kivo.example
EOF
  mount -n --bind "$work/hosts" /etc/hosts || fail "cannot bind-mount the hosts file"

  # The update service, answering for ipv4.kivo.example and ipv6.kivo.example on loopback.
  state="$work/standin"
  mkdir -p "$state"
  digest=$(printf %s "$PASSWORD" | md5sum | cut -d' ' -f1)
  set_service "$V4_OLD" "$V6_OLD"
  python3 "$here/tests/standin/standin.py" --state "$state" \
    --listen 127.0.0.1:80 --listen "[::1]:80" >"$work/standin.log" 2>&1 &
  pids+=($!)
  poll 10 test -e "$state/port" || fail "the stand-in service did not start"

  # Two LAN devices, each in a network namespace of its own behind a veth pair.
  add_device 1 "$MAC1" "$ADDR1"
  add_device 2 "$MAC2" "$ADDR2"
  if ! reach "$ADDR1" || ! reach "$ADDR2"; then
    fail "the LAN devices do not answer"
  fi

  echo "${B}The stage${N} (private namespaces; nothing leaves this machine):"
  echo "  update service  stand-in on loopback, account '$HOST' / '$PASSWORD', host id $HOST_ID"
  echo "  public address  IPv4 $V4_OLD, IPv6 $V6_OLD (what the service reports)"
  echo "  LAN device 1    MAC $MAC1, IPv6 $ADDR1"
  echo "  LAN device 2    MAC $MAC2, IPv6 $ADDR2"
  echo "  the account lists both devices"
  echo

  # kivo, first start: it asks for the account on the console.
  mkdir -p "$work/bin"
  cp "$KIVO" "$work/bin/kivo"
  mkfifo "$work/console"
  echo "${B}\$ kivo -r -l info${N}    ${D}(first start: kivo asks for the account)${N}"
  "$work/bin/kivo" -r -l info <"$work/console" >"$work/kivo.out" 2>&1 &
  kivo_pid=$!
  pids+=("$kivo_pid")
  exec 3>"$work/console"
  answer "Hostname: " "$HOST"
  answer "Password: " "$PASSWORD"
  exec 3>&-
  echo

  log_lines=0
  request_lines=0
  # Start-up has checked the account with the service once the log exists.
  log="$work/bin/kivo.log"
  requests="$state/requests.jsonl"
  poll 15 test -e "$log" || fail "kivo did not start"
  poll 5 grep -q KivoLogFilePath "$log" || fail "kivo did not log its start"
  echo "${B}--- start-up${N}"
  echo "  service received:"
  show_requests startup
  echo "  kivo's log:"
  while [ -z "${line:-}" ] || [[ "$line" != *KivoLogFilePath* ]]; do
    log_lines=$((log_lines + 1))
    line=$(sed -n "${log_lines}p" "$log" | tr -d '\r')
    [ -z "$line" ] || echo "    $line"
  done
  echo

  updates=0
  iteration=0
  deadline=$((SECONDS + 75))
  # Each step: what changes after the iteration shown, and the text the next update must hold.
  show_iteration "" || exit 1
  step "nothing changes" "" || exit 1
  set_service "$V4_NEW" "$V6_OLD"
  step "the router's public IPv4 address changes: $V4_OLD -> $V4_NEW" \
    "$HOST=$V4_NEW" || exit 1
  set_service "$V4_NEW" "$V6_NEW"
  step "the router's public IPv6 address changes: $V6_OLD -> $V6_NEW" \
    "$HOST=[$V6_NEW]" || exit 1
  readdress 1 "$ADDR1" "$ADDR1_NEW" || fail "cannot readdress LAN device 1"
  step "LAN device 1 ($MAC1) changes its address: $ADDR1 -> $ADDR1_NEW" \
    "($MAC1)=[$ADDR1_NEW]" || exit 1
  step "nothing changes" "" || exit 1

  echo "${B}Files next to the executable${N}"
  for f in kivo.cfg kivo.cache kivo.mac; do
    printf '  %-10s %s\n' "$f" "$(sed -e '2,$s/^/             /' "$work/bin/$f")"
  done
  echo "  kivo.log   $(wc -l <"$log") lines"
  echo
  echo "kivo ran $iteration iterations and sent $updates update requests. End of the demo."
}

stop_all() {
  local p
  for p in "${pids[@]}"; do
    kill -TERM "$p" 2>/dev/null
  done
  wait 2>/dev/null
}

set_service() { # IPV4 IPV6: what the stand-in answers from now on (replaced whole)
  cat > "$state/config.json.tmp" <<EOF
{"ipv4": "$1", "ipv6": "$2", "update_status": 200,
 "accounts": [{"host": "$HOST", "digest": "$digest", "host_id": "$HOST_ID",
               "macs": ["$MAC1", "$MAC2"]}]}
EOF
  mv "$state/config.json.tmp" "$state/config.json"
}

add_device() { # INDEX MAC ADDRESS
  local i="$1" mac="$2" addr="$3" holder
  # The holder keeps the device's network namespace alive; its name shows whose it is.
  # shellcheck disable=SC2016 # $0 is the inner shell's
  unshare --net bash -c 'exec -a "$0" sleep 600' "$work/lan$i" &
  holder=$!
  pids+=("$holder")
  poll 5 ns_ready "$holder" || fail "no namespace for LAN device $i"
  if ! ip link add "lan$i" address "02:00:00:00:ff:0$i" type veth peer name eth0 netns "$holder" ||
    ! ip link set "lan$i" up || ! ip addr add "2001:db8:$i::1/64" dev "lan$i" nodad ||
    ! nsenter --target "$holder" --net sh -c "ip link set lo up &&
      ip link set eth0 address $mac up && ip addr add $addr/64 dev eth0 nodad"; then
    fail "cannot set up LAN device $i"
  fi
  eval "holder$i=$holder"
}

ns_ready() {
  [ "$(readlink "/proc/$1/ns/net")" != "$(readlink /proc/self/ns/net)" ]
}

reach() { # ADDRESS: a ping puts the device into the router's neighbour table
  local n
  for n in 1 2 3 4 5 6 7 8 9 10; do
    ping -6 -c1 -W1 "$1" >/dev/null 2>&1 && return 0
    sleep 0.2
  done
  return 1
}

readdress() { # INDEX OLD NEW
  local holder
  eval "holder=\$holder$1"
  nsenter --target "$holder" --net sh -c "ip addr del $2/64 dev eth0 &&
    ip addr add $3/64 dev eth0 nodad" || return 1
  # The old address no longer answers; the router would drop it from its neighbour table
  # within about half a minute. Drop it now, so that kivo sees only the new one.
  ip -6 neigh del "$2" dev "lan$1" 2>/dev/null
  reach "$3"
}

answer() { # PROMPT TEXT: waits for kivo's prompt, then types the answer
  local n=0
  until grep -qF -- "$1" "$work/kivo.out" 2>/dev/null; do
    kill -0 "$kivo_pid" 2>/dev/null || fail "kivo ended before asking '$1'"
    n=$((n + 1))
    [ "$n" -lt 100 ] || fail "kivo did not ask '$1'"
    sleep 0.1
  done
  echo "$1$2    ${D}(typed by the demo)${N}"
  echo "$2" >&3
}

# Shows one whole iteration: the requests the service received and kivo's log lines. An
# iteration's log ends with its outcome line.
show_iteration() { # HEADLINE
  local lines=() line outcome="" total
  while [ -z "$outcome" ]; do
    [ "$SECONDS" -lt "$deadline" ] || fail "the demo took too long"
    kill -0 "$kivo_pid" 2>/dev/null || fail "kivo ended"
    total=0
    [ -e "$log" ] && total=$(wc -l <"$log")
    while [ "$log_lines" -lt "$total" ] && [ -z "$outcome" ]; do
      log_lines=$((log_lines + 1))
      line=$(sed -n "${log_lines}p" "$log" | tr -d '\r')
      [ -n "$line" ] && lines+=("$line")
      case "$line" in
        *"Update Successfull"* | *"Update not successfull"*) outcome=update ;;
        *"doesn't need to be updated"*) outcome=none ;;
      esac
    done
    [ -n "$outcome" ] || sleep 0.1
  done
  if [ "$outcome" = update ]; then
    updates=$((updates + 1))
    # The service records a request just after answering it.
    poll 3 update_recorded || fail "the service did not record the update"
  fi
  iteration=$((iteration + 1))
  echo "${B}--- iteration $iteration${1:+: $1}${N}"
  echo "  service received:"
  show_requests iteration
  echo "  kivo's log:"
  printf '    %s\n' "${lines[@]}"
  echo
  last_outcome=$outcome
}

# Prints the requests of start-up or of one iteration: up to an iteration's update, and never
# the next iteration's first request (the public IPv4 address).
show_requests() { # startup|iteration
  local line kind seen_ipv4="" total
  [ "$1" = startup ] && seen_ipv4=1
  total=0
  [ -e "$requests" ] && total=$(wc -l <"$requests")
  while [ "$request_lines" -lt "$total" ]; do
    line=$(sed -n "$((request_lines + 1))p" "$requests")
    kind=$(field kind "$line")
    if [ "$kind" = ipv4 ]; then
      [ -z "$seen_ipv4" ] || break
      seen_ipv4=1
    fi
    request_lines=$((request_lines + 1))
    printf '    %-7s %s  (%s)\n' "$kind" "$(field url "$line")" \
      "$(sed -n 's/.*"status": \([0-9]*\).*/\1/p' <<<"$line")"
    if [ "$kind" = update ]; then
      last_update=$(field url "$line")
      break
    fi
  done
}

field() { sed -n "s/.*\"$1\": \"\\([^\"]*\\)\".*/\\1/p" <<<"$2"; }

update_recorded() {
  [ "$(grep -c '"kind": "update"' "$requests")" -ge "$updates" ]
}

# After a change, shows iterations until the update that carries it (or, with no change,
# one quiet iteration).
step() { # DESCRIPTION EXPECTED-TEXT
  local tries
  echo "${B}>>> $1${N}"
  echo
  for tries in 1 2 3 4; do
    last_update=""
    show_iteration "" || return 1
    if [ -z "$2" ]; then
      [ "$last_outcome" = none ] && return 0
    elif [[ "$last_update" == *"$2"* ]]; then
      return 0
    fi
  done
  if [ -z "$2" ]; then
    fail "kivo kept sending updates although nothing changed"
  fi
  fail "no update with '$2' came"
}

# --------------------------------------------------------------------------------------------
# Outside: build, then enter the namespaces.
# --------------------------------------------------------------------------------------------
if [ "${1:-}" = --router ]; then
  KIVO="$3"
  router "$2"
  exit $?
fi

build="$(realpath -m "${1:-$here/build}")"
if [ -n "${KIVO_DEMO_BIN:-}" ]; then
  kivo="$(readlink -f "$KIVO_DEMO_BIN")"
else
  # kivo as shipped, but with 3 seconds between iterations instead of 60.
  demo_build="$build-demo"
  echo "Building kivo (3-second interval) in $demo_build ..."
  mkdir -p "$demo_build"
  build_log="$demo_build/demo-build.log"
  if ! cmake -S "$here" -B "$demo_build" -DKIVO_UPDATE_INTERVAL=3 -DKIVO_TESTS=OFF \
      -DKIVO_WERROR=ON >"$build_log" 2>&1 ||
    ! cmake --build "$demo_build" -j"${JOBS:-2}" --target kivo >>"$build_log" 2>&1; then
    tail -n 30 "$build_log"
    echo "demo: the build failed (log: $build_log)"
    exit 1
  fi
  kivo="$demo_build/kivo"
fi
[ -x "$kivo" ] || { echo "demo: no kivo binary at $kivo"; exit 1; }

ns=(unshare --net --mount --propagation private --pid --fork --mount-proc)
if [ "$(id -u)" != 0 ]; then
  if unshare --user --map-root-user --net --mount --pid --fork --mount-proc true 2>/dev/null; then
    ns=(unshare --user --map-root-user --net --mount --propagation private --pid --fork
        --mount-proc)
  else
    echo "This system does not let $(id -un) create user namespaces, which the demo needs to"
    echo "run without root. Run it as root instead:"
    echo "  sudo env KIVO_DEMO_BIN=$kivo $self"
    exit 1
  fi
fi
for tool in ip ping nsenter python3 md5sum; do
  command -v "$tool" >/dev/null || { echo "demo: $tool is missing (make deps installs it)"; exit 1; }
done

work="$(mktemp -d "${TMPDIR:-/tmp}/kivodemo.XXXXXX")"
made_kivonet=""
cleanup() {
  rm -rf "$work"
  if [ -n "$made_kivonet" ]; then rmdir /tmp/kivonet 2>/dev/null; fi
}
trap cleanup EXIT
# The namespace mounts its own /tmp/kivonet over this directory.
if [ ! -d /tmp/kivonet ]; then
  mkdir /tmp/kivonet && made_kivonet=1
fi

"${ns[@]}" bash "$self" --router "$work" "$kivo" &
child=$!
# Killing the namespace's first process makes the kernel end every other process in it;
# unshare returns once they are all gone.
interrupted() {
  local first
  first=$(pgrep -P "$child" 2>/dev/null)
  if [ -n "$first" ]; then
    kill -KILL "$first" 2>/dev/null
  else
    kill -TERM "$child" 2>/dev/null
  fi
  wait "$child"
  echo
  echo "Interrupted."
  exit 130
}
trap interrupted INT TERM
wait "$child"
exit $?
