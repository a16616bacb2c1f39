#!/bin/bash
# Runs the benchmarks against a build tree (root: namespaces, valgrind, packet sockets):
#   bench/run.sh <builddir> [names...]
#       names: footprint tls memflat merge neigh listener flood listener-cpu free forward latency
# Each prints its figures as JSON lines; BENCHMARKS.md records a run's figures. Nothing here
# is part of the tests. With KIVO_ROUTER_BUILD naming a router build (tools/router.sh),
# footprint measures that flavour in the same run, and memflat runs it too.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:?usage: bench/run.sh <builddir> [names...]}" && pwd)
shift
names=${*:-footprint tls memflat merge neigh listener flood listener-cpu free forward latency}

packages="inadyn valgrind libbenchmark-dev iproute2 procps binutils iperf3 iputils-ping util-linux nginx"
"$root/tools/need-packages.sh" $packages

cmake -S "$root" -B "$build" -DKIVO_BENCH=ON >/dev/null
cmake --build "$build" -j2 --target kivo kivo-fast kivo-zero kivo-https benches

# A private network and mount namespace, as the tests have.
ns() { unshare --net --mount --propagation private "$root/tests/common/nsrun.sh" "$@"; }

for name in $names; do
    echo "== $name"
    case $name in
    footprint) python3 "$root/bench/footprint.py" "$build" \
                   ${KIVO_ROUTER_BUILD:+--router "$KIVO_ROUTER_BUILD"} ;;
    # https against Debian's nginx: full handshakes, resumed, connections kept; both flavours.
    tls) python3 "$root/bench/tls_nginx.py" "$build:debian" \
             ${KIVO_ROUTER_BUILD:+"$KIVO_ROUTER_BUILD:router"} ;;
    memflat) python3 "$root/bench/memflat.py" "$build"
             if [ -n "${KIVO_ROUTER_BUILD:-}" ]; then
                 echo "== memflat (router flavour)"
                 python3 "$root/bench/memflat.py" "$KIVO_ROUTER_BUILD"
             fi ;;
    merge) "$build/bench/merge_bench" --benchmark_repetitions=5 \
               --benchmark_report_aggregates_only=true ;;
    neigh) for n in 1000 10000 100000; do ns "$build/bench/neigh_bench" "$n" 7; done ;;
    listener) ns "$build/bench/listener_bench" ;;
    flood) ns "$build/bench/listener_bench" flood 1000000 ;;
    free) "$build/bench/listener_bench" free 100000 ;;
    latency) /usr/bin/python3 "$root/bench/latency.py" "$build" ;;
    # Instructions of the frame handler per advertisement (callgrind counts do not drift).
    listener-cpu)
        out=$(mktemp)
        valgrind --tool=callgrind --callgrind-out-file="$out" \
            --toggle-collect='UpdaterHandleNa*' \
            "$build/bench/listener_bench" handler 20000 2>&1 | grep -E 'Collected|handled'
        rm -f "$out" ;;
    # Forwarding with and without kivo in the router; KIVO_FORWARD_BASELINE names another
    # kivo binary (an earlier build) measured in the same interleaved rounds.
    forward) ns /usr/bin/python3 "$root/bench/forward.py" \
                 ${KIVO_FORWARD_BASELINE:+"before=$KIVO_FORWARD_BASELINE"} "kivo=$build/kivo" ;;
    *) echo "unknown benchmark $name" >&2; exit 1 ;;
    esac
done
