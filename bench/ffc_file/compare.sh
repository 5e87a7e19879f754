#!/usr/bin/env bash
# Reading through the file access layer against the system tools, in one
# run: a 256 MiB plain file (ffc_cat vs cat), its gzip form (vs zcat) and
# its bzip2 form (vs bzcat). Output goes to /dev/null; each figure is the
# best of three runs, with the page cache warm.
# Usage: bench/ffc_file/compare.sh BUILD_DIR [MiB]
set -euo pipefail
build=${1:?usage: compare.sh BUILD_DIR [MiB]}
mib=${2:-256}
cat_tool=$build/bench/ffc_file/ffc_cat
[ -x "$cat_tool" ] || { echo "build ffc_cat first (ninja -C $build ffc_cat)"; exit 1; }
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT

# log-like text
python3 - "$dir/plain.log" "$mib" <<'PY'
import random, sys
random.seed(7)
words = "GET POST /index.html 200 404 user session timeout connected error ok".split()
target = int(sys.argv[2]) << 20
with open(sys.argv[1], "w") as f:
    n = 0
    i = 0
    while n < target:
        line = "2024-05-01 08:%02d:%02d host app[%d]: %s\n" % (
            i // 60 % 60, i % 60, random.randrange(65536),
            " ".join(random.choice(words) for _ in range(12)))
        f.write(line)
        n += len(line)
        i += 1
PY
gzip -k -6 "$dir/plain.log"
bzip2 -k -9 "$dir/plain.log"

best() {  # best wall time of three runs of a command, in seconds
  local best=
  for _ in 1 2 3; do
    local t0 t1
    t0=$(date +%s.%N)
    "$@" >/dev/null
    t1=$(date +%s.%N)
    best=$(python3 -c "a=$t1-$t0; b='$best'; print(a if not b or a < float(b) else b)")
  done
  echo "$best"
}

printf '%-8s %12s %12s %10s\n' format layer_s tool_s layer/tool
for row in "plain:plain.log:cat" "gzip:plain.log.gz:zcat" "bzip2:plain.log.bz2:bzcat"; do
  IFS=: read -r name file tool <<<"$row"
  a=$(best "$cat_tool" "$dir/$file")
  b=$(best "$tool" "$dir/$file")
  python3 -c "print('%-8s %12.3f %12.3f %10.2f' % ('$name', $a, $b, $a/$b))"
done
