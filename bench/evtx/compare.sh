#!/usr/bin/env bash
# Events read and rendered per second by the layer (evtx_read: query,
# blocks of 512, system + user + binary values) beside evtxexport's XML
# export of the same files, in one run: the real samples (when present)
# and a channel of COUNT events written by the layer.
# Usage: bench/evtx/compare.sh BUILD_DIR [COUNT] [SAMPLES_DIR]
set -euo pipefail
build=${1:?usage: compare.sh BUILD_DIR [COUNT] [SAMPLES_DIR]}
count=${2:-1000000}
samples=${3:-/work/shared/data/evtx}
tool=$build/bench/evtx/evtx_read
[ -x "$tool" ] || { echo "build evtx_read first (ninja -C $build evtx_read)"; exit 1; }
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT

files=()
if [ -d "$samples" ]; then
  for f in "$samples"/*.evtx; do files+=("$f"); done
fi
echo "writing $count events..."
t0=$(date +%s.%N)
"$tool" --write "$dir/big.evtx" "$count"
t1=$(date +%s.%N)
echo "written in $(echo "$t1 - $t0" | bc) s ($(stat -c %s "$dir/big.evtx") bytes)"
files+=("$dir/big.evtx")

printf '%-40s %10s %12s %12s %12s\n' file events layer_s layer_ev/s evtxexport_s
for f in "${files[@]}"; do
  out=$("$tool" "$f")
  events=$(echo "$out" | sed -E 's/.*: ([0-9]+) events in ([0-9.]+) s.*/\1/')
  secs=$(echo "$out" | sed -E 's/.*: ([0-9]+) events in ([0-9.]+) s.*/\2/')
  rate=$(echo "$out" | sed -E 's/.* ([0-9]+) events\/s.*/\1/')
  t0=$(date +%s.%N)
  evtxexport -f xml "$f" >/dev/null 2>&1 || true
  t1=$(date +%s.%N)
  printf '%-40s %10s %12s %12s %12.3f\n' "$(basename "$f")" "$events" "$secs" "$rate" "$(echo "$t1 - $t0" | bc)"
done
