#!/usr/bin/env bash
# scripts/demo end to end with the programs of this build (--no-build): it
# builds the demo publisher's message module from demo/eventlog/ with
# MinGW, and within the run's time the controller prints file records and
# event records, the events' messages, level, task, opcode and keyword
# names rendered from that module, including a heartbeat event written
# while the demo runs next to the log line appended beside it.
# With an exported .evtx file (CV_DEMO_EVTX, from the folder of real
# samples when it exists), its events arrive too, each once, in order.
#   test_demo_run.sh REPO BUILD_DIR CV_DEVCTL [EVTX_SAMPLES]
# Exit code 77: the MinGW tools are not installed (skipped).
set -uo pipefail
repo=$1
build=$2
devctl=$3
evtx=
[ -n "${4:-}" ] && [ -f "$4/Security_short_selected.evtx" ] && evtx=$4/Security_short_selected.evtx
command -v x86_64-w64-mingw32-windmc >/dev/null || { echo "MinGW binutils are not installed"; exit 77; }
work=$(mktemp -d /tmp/cv-demo-run-XXXXXX)
trap 'rm -rf "$work"' EXIT
failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }
. "$(dirname "$0")/demo_test_lib.sh"

port=$(free_port "$devctl" "$work")
[ -n "$port" ] || { echo "FAIL: no free port found" >&2; exit 1; }

# Printed as they arrive: "record SOURCE/STREAM TIME TEXT"; a line of that
# stream that ends with the text.
out=$work/out
printed() {
  awk -v p="record $1 " -v t="$2" 'index($0, p) == 1 && length($0) >= length(t) &&
    substr($0, length($0) - length(t) + 1) == t { found = 1 } END { exit !found }' "$out"
}
# Stream, text, what is missing: a file record of the sample logs and the
# line the demo appended; events whose messages come from the module's
# message table: a classic-kind event (message by qualifiers and id), a
# bit map, a port and a hexadecimal value, and the value map of the
# heartbeats written before the start and while the demo runs.
checks=(
  "demo/app.log*" "app.log.2.gz: 2024-05-01 08:00:37 INFO app[1001]: cache refreshed (message 1, app.log.2.gz)"
  "no record of the sample logs"
  "demo/app.log*" "INFO app[2000]: demo heartbeat 1" "the appended log line did not arrive"
  "events/Application" "Information Corvane-Demo: The demo service started: version 1.4.2, 4 worker threads."
  "no Application event with its message"
  "events/Corvane-Demo/Admin" "Warning Corvane-Demo: Volume D: has 512 MB free; its log files are compressed,rotated."
  "no Admin event with its message (bit map)"
  "events/Corvane-Demo/Admin"
  "Error Corvane-Demo: The listener on port 8443 accepted 17 connections (last status 0x80070005)."
  "no Admin event with its message (port, hexadecimal)"
  "events/Corvane-Demo/Operational" "Information Corvane-Demo: Demo heartbeat 0: 4 files watched, the collector is idle."
  "the heartbeat written before the start did not arrive"
  "events/Corvane-Demo/Operational" "Information Corvane-Demo: Demo heartbeat 1: 4 files watched, the collector is busy."
  "the heartbeat written while the demo ran did not arrive"
)
# 0 when everything arrived; with "report", each missing record is a failure.
check_printed() {
  local missing=0 i
  for ((i = 0; i < ${#checks[@]}; i += 3)); do
    printed "${checks[i]}" "${checks[i + 1]}" && continue
    missing=1
    [ "${1:-}" = report ] && fail "${checks[i + 2]}"
  done
  return "$missing"
}
# The record ids of the imported channel as the layer reads them, and as
# they arrived.
imported_ids() {
  "$build/tools/cvsys/cvsys" --root "$work/demo/root" eventlog query Imported 2>/dev/null |
    awk '$1 == "EventRecordID" { printf "%s ", $2 }'
}
arrived_ids() {
  python3 -c '
import json, sys
print(" ".join(r["record_number"] for r in map(json.loads, open(sys.argv[1]))
               if r.get("stream") == "Imported"), end=" ")' "$work/demo/records.jsonl" 2>/dev/null
}

# Until every record has arrived (at most 90 seconds: provisioning,
# registration, the configurations and the collection rounds every 5
# seconds after the first heartbeats every 4), then stopped as with Ctrl-C.
CV_DEMO_EVTX=$evtx CV_DEMO_DIR=$work/demo CV_DEMO_PORT=$port CV_DEMO_BUILD=$build CV_DEMO_SECONDS=120 \
  "$repo/scripts/demo" --no-build >"$out" 2>&1 &
demo_pid=$!
for _ in $(seq 180); do
  sleep 0.5
  kill -0 "$demo_pid" 2>/dev/null || break
  check_printed || continue
  [ -z "$evtx" ] || [ "$(grep -c '^record events/Imported ' "$out")" = "$(imported_ids | wc -w)" ] || continue
  break
done
kill -TERM "$demo_pid" 2>/dev/null
wait "$demo_pid"
rc=$?
[ "$rc" = 0 ] || fail "the demo ended with $rc"
check_printed report

# The records file (messages as sent: the line end of a message-table text
# is a blank): the names of level, task, opcode and keywords
# come from the module's WEVT_TEMPLATE and message table.
python3 - "$work/demo/records.jsonl" <<'PY' || fail "records.jsonl: see above"
import json, sys
want = {
    "Corvane-Demo/Admin": [
        {"level": "Warning", "task": "Storage", "opcode": "Report", "keywords": "Disk", "event_id": "200"},
        {"level": "Error", "task": "Listener", "opcode": "Report", "keywords": "Network", "event_id": "300"},
    ],
    "Corvane-Demo/Operational": [
        {"level": "Information", "task": "Heartbeat", "opcode": "Check", "keywords": "Health",
         "event_id": "100", "message": "Demo heartbeat 0: 4 files watched, the collector is idle. "},
    ],
}
got = {}
files = 0
for line in open(sys.argv[1]):
    r = json.loads(line)
    if r.get("agent") == "ffc":
        files += 1
    if r.get("agent") == "elc":
        got.setdefault(r["stream"], []).append(r)
bad = files == 0
for stream, records in want.items():
    have = got.get(stream, [])
    for i, w in enumerate(records):
        r = have[i] if i < len(have) else {}
        for k, v in w.items():
            if r.get(k) != v:
                print(f"{stream} record {i}: {k} is {r.get(k)!r}, not {v!r}", file=sys.stderr)
                bad = True
        if r and (r.get("layout") != "channel" or r.get("source_name") != "Corvane-Demo"):
            print(f"{stream} record {i}: {r}", file=sys.stderr)
            bad = True
ids = [int(r["record_number"]) for r in got.get("Corvane-Demo/Operational", [])]
if ids != list(range(1, len(ids) + 1)):
    print(f"heartbeats not each once in order: {ids}", file=sys.stderr)
    bad = True
sys.exit(1 if bad else 0)
PY

# The imported file: the record ids the layer reads from the channel, each
# once and in order.
if [ -n "$evtx" ]; then
  want=$(imported_ids)
  got=$(arrived_ids)
  [ -n "$want" ] && [ "$got" = "$want" ] || fail "the imported channel: records $got, not $want"
else
  echo "no real .evtx sample: the import is not tried"
fi

if [ "$failures" != 0 ]; then
  echo "--- the demo printed:" >&2
  cat "$out" >&2
fi
[ "$failures" = 0 ] && echo "demo run: all checks passed"
exit "$failures"
