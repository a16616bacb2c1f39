#!/bin/bash
# Runs the benchmarks against a build tree (root: namespaces, valgrind, packet sockets):
#   bench/run.sh <builddir> [names...]
#       names: footprint memflat merge neigh listener flood listener-cpu free latency
# Each prints its figures as JSON lines; BENCHMARKS.md records a run's figures. Nothing here
# is part of the tests. With KIVO_ROUTER_BUILD naming a router build (tools/router.sh),
# footprint measures that flavour in the same run, and memflat runs it too.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:?usage: bench/run.sh <builddir> [names...]}" && pwd)
shift
names=${*:-footprint memflat merge neigh listener flood listener-cpu free latency}

packages="inadyn valgrind libbenchmark-dev iproute2 procps binutils"
"$root/tools/need-packages.sh" $packages

cmake -S "$root" -B "$build" -DKIVO_BENCH=ON >/dev/null
cmake --build "$build" -j2 --target kivo kivo-fast kivo-zero benches

# A private network and mount namespace, as the tests have.
ns() { unshare --net --mount --propagation private "$root/tests/common/nsrun.sh" "$@"; }

for name in $names; do
    echo "== $name"
    case $name in
    footprint) python3 "$root/bench/footprint.py" "$build" \
                   ${KIVO_ROUTER_BUILD:+--router "$KIVO_ROUTER_BUILD"} ;;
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
            --toggle-collect='UpdaterHandleNaFrame*' \
            "$build/bench/listener_bench" handler 20000 2>&1 | grep -E 'Collected|handled'
        rm -f "$out" ;;
    *) echo "unknown benchmark $name" >&2; exit 1 ;;
    esac
done
