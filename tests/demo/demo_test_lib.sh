# Shared by the scripts/demo tests (sourced): a free loopback port.
#   free_port DEVCTL WORKDIR   prints a port that one cv-devctl picked and left
free_port() {
  local devctl=$1 work=$2
  "$devctl" --port 0 >"$work/port.out" 2>&1 &
  local pid=$! url=
  for _ in $(seq 100); do
    url=$(grep -o 'http://127.0.0.1:[0-9]*' "$work/port.out" || true)
    [ -n "$url" ] && break
    sleep 0.05
  done
  kill "$pid"; wait "$pid" 2>/dev/null
  echo "${url##*:}"
}
