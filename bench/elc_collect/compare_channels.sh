#!/usr/bin/env bash
# Events of the newer interface collected and rendered per second by the
# collector's core (bench_elc_collect: a generated channel of COUNT events
# and the sample security.evtx imported as a channel) beside evtxexport's
# export of the same sample file, in one run.
# Usage: bench/elc_collect/compare_channels.sh BUILD_DIR [COUNT] [SAMPLE]
set -euo pipefail
build=${1:?usage: compare_channels.sh BUILD_DIR [COUNT] [SAMPLE]}
count=${2:-100000}
sample=${3:-/work/shared/data/evtx/security.evtx}
tool=$build/bench/elc_collect/bench_elc_collect
[ -x "$tool" ] || { echo "build bench_elc_collect first (ninja -C $build bench_elc_collect)"; exit 1; }
CV_BENCH_CHANNEL_EVENTS=$count "$tool" --benchmark_filter='Channel|Sample' 2>/dev/null | grep -E '^BM_|^Benchmark'
if [ -f "$sample" ] && command -v evtxexport >/dev/null; then
  t0=$(date +%s.%N)
  n=$(evtxexport "$sample" 2>/dev/null | grep -c '^Event number' || true)
  t1=$(date +%s.%N)
  s=$(echo "$t1 - $t0" | bc)
  echo "evtxexport $(basename "$sample"): $n events in $s s ($(echo "$n / $s" | bc) events/s)"
fi
