#!/usr/bin/env bash
# scripts/demo refuses a second demo in the same folder and a controller
# port that is taken, and keeps the previous run's results in <folder>.prev.
# Runs the script's --prepare-only mode (no build, nothing started).
#   test_demo_script.sh REPO CV_DEVCTL
set -uo pipefail
repo=$1
devctl=$2
work=$(mktemp -d /tmp/cv-demo-test-XXXXXX)
holder=
cleanup() {
  [ -n "$holder" ] && kill "$holder" 2>/dev/null && wait "$holder" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }

# A free port: one cv-devctl picks, then stops.
. "$(dirname "$0")/demo_test_lib.sh"

demo() { CV_DEMO_DIR=$work/demo CV_DEMO_PORT=$port "$repo/scripts/demo" --prepare-only; }

port=$(free_port "$devctl" "$work")
[ -n "$port" ] || { echo "FAIL: no free port found" >&2; exit 1; }

# 1. A first run: nothing to keep, ready.
out=$(demo 2>&1); rc=$?
[ "$rc" = 0 ] || fail "first preparation failed ($rc): $out"
[ -e "$work/demo.prev" ] && fail "a .prev folder without previous results"

# 2. Results of that run are moved aside, not deleted; other files stay.
mkdir -p "$work/demo/base" "$work/demo/root"
echo '{"text": "kept"}' >"$work/demo/records.jsonl"
echo db >"$work/demo/devctl.db"
echo mine >"$work/demo/notes.txt"
out=$(demo 2>&1); rc=$?
[ "$rc" = 0 ] || fail "second preparation failed ($rc): $out"
grep -q kept "$work/demo.prev/records.jsonl" 2>/dev/null || fail "records.jsonl not kept in demo.prev"
[ -f "$work/demo.prev/devctl.db" ] && [ -d "$work/demo.prev/base" ] && [ -d "$work/demo.prev/root" ] ||
  fail "devctl.db, base or root not kept in demo.prev"
[ -e "$work/demo/records.jsonl" ] && fail "records.jsonl still in the demo folder"
[ -f "$work/demo/notes.txt" ] || fail "a file that is not the demo's was moved"
case "$out" in *"previous run's results are now in $work/demo.prev"*) ;; *) fail "no word about demo.prev: $out" ;; esac

# 3. Another demo holds the folder's lock: refused, nothing moved.
echo '{"text": "running"}' >"$work/demo/records.jsonl"
exec 8>>"$work/demo/.demo.lock"
flock -n 8 || fail "cannot take the lock for the test"
out=$(demo 8>&- 2>&1); rc=$?
[ "$rc" = 2 ] || fail "a second demo in the same folder was not refused ($rc): $out"
case "$out" in *"another demo is running in $work/demo"*) ;; *) fail "unclear refusal: $out" ;; esac
grep -q running "$work/demo/records.jsonl" || fail "the running demo's records were moved"
exec 8>&-

# 4. The port is taken: refused before anything is moved or started.
"$devctl" --port "$port" >"$work/holder.out" 2>&1 &
holder=$!
for _ in $(seq 100); do
  grep -q listening "$work/holder.out" && break
  sleep 0.05
done
out=$(demo 2>&1); rc=$?
[ "$rc" = 2 ] || fail "a taken port was not refused ($rc): $out"
case "$out" in *"port $port on 127.0.0.1 is already in use"*) ;; *) fail "unclear refusal: $out" ;; esac
grep -q running "$work/demo/records.jsonl" || fail "results were moved although the demo was refused"

[ "$failures" = 0 ] && echo "demo script: all checks passed"
exit "$failures"
