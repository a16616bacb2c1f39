#!/bin/bash
# Builds the libFuzzer targets with clang (ASan+UBSan) in a tree of their own and runs each
# from its seed corpus for a bounded time, two at a time.
#   fuzz/run.sh [seconds]        seconds per target: argument, else FUZZ_SECONDS, else 60
# FUZZ_BUILD: build tree (default build-fuzz); FUZZ_JOBS: targets run at once (default 2);
# FUZZ_TARGETS: names to run (default all). A crash leaves its input in <tree>/run/<target>/.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
seconds=${1:-${FUZZ_SECONDS:-60}}
build=${FUZZ_BUILD:-$root/build-fuzz}
jobs=${FUZZ_JOBS:-2}

packages="clang-14 libclang-rt-14-dev cmake make pkg-config libapr1-dev libcurl4-openssl-dev"
"$root/tools/need-packages.sh" $packages

CC=clang-14 CXX=clang++-14 cmake -S "$root" -B "$build" -DKIVO_FUZZ=ON -DKIVO_TESTS=OFF \
    -DKIVO_WERROR=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j"$jobs" --target fuzzers

targets=${FUZZ_TARGETS:-$(cd "$root/fuzz" && ls *.cpp | sed 's/\.cpp$//')}

run_one() {
    local t=$1 work="$build/run/$1"
    rm -rf "$work"
    mkdir -p "$work/corpus"
    # The first corpus directory takes what the run finds; the seeds stay untouched.
    if "$build/fuzz/fuzz_$t" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
        -max_len=4096 -close_fd_mask=3 -print_final_stats=1 -artifact_prefix="$work/" \
        "$work/corpus" "$root/fuzz/corpus/$t" >"$work/log" 2>&1; then
        printf '%-12s ok   %s runs, %s new inputs\n' "$t" \
            "$(sed -n 's/^stat::number_of_executed_units: *//p' "$work/log")" \
            "$(ls "$work/corpus" | wc -l)"
    else
        printf '%-12s FAIL see %s\n' "$t" "$work/log"
        grep -m5 -E 'ERROR|property broken|SUMMARY' "$work/log" || true
        ls "$work"/crash-* "$work"/timeout-* "$work"/leak-* "$work"/oom-* 2>/dev/null || true
        return 1
    fi
}

status=0
pids=()
for t in $targets; do
    run_one "$t" &
    pids+=($!)
    if [ ${#pids[@]} -ge "$jobs" ]; then
        wait "${pids[0]}" || status=1
        pids=("${pids[@]:1}")
    fi
done
for p in "${pids[@]}"; do
    wait "$p" || status=1
done
exit $status
