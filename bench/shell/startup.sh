#!/usr/bin/env bash
# Time from start until the web view asks for "/": the shell (which starts
# its own server, here one that listens at once) and a bare wxWidgets
# web-view program on an already-listening server, alternating, in one
# private Xvfb. Also peak resident memory (VmHWM) of both UI processes.
# Usage: startup.sh QUORVANE BARE_WEBVIEW BENCH_SERVER [RUNS]
set -euo pipefail
if [ "${1:-}" != "--in-xvfb" ]; then
  exec xvfb-run -a -s "-screen 0 1280x800x24 -nolisten tcp" bash "$0" --in-xvfb "$@"
fi
shift
shell=$(realpath "$1") bare=$(realpath "$2") server=$(realpath "$3") runs=${4:-7}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/runtime" "$work/home"

now() { date +%s%N; }
free_port() { node -e 'const s = require("net").createServer().listen(0, "127.0.0.1", () => { console.log(s.address().port); s.close(); })'; }
# Waits for a "request" line in $1; prints its time (ns).
request_time() {
  for _ in $(seq 1 600); do
    if line=$(grep -m1 '^request ' "$1" 2>/dev/null); then echo "$line" | cut -d' ' -f2; return; fi
    sleep 0.05
  done
  echo "no request within 30 s" >&2; return 1
}
first_conn_after() {  # first connection time (ns) in $1
  grep -m1 '^conn ' "$1" | cut -d' ' -f2
}
median() { sort -n | awk '{a[NR]=$1} END {print (NR%2) ? a[(NR+1)/2] : int((a[NR/2]+a[NR/2+1])/2)}'; }

: > "$work/shell.ms"; : > "$work/bare.ms"; : > "$work/rss.kb"; : > "$work/bare-rss.kb"; : > "$work/listen.ms"
for i in $(seq 1 "$runs"); do
  # The shell: its "node program" is the benchmark server.
  log="$work/shell-$i.log"
  t0=$(now)
  HOME="$work/home" RUNTIME_DIR="$work/runtime" NODE_BIN="$server" BENCH_LOG="$log" \
    "$shell" >/dev/null 2>&1 &
  pid=$!
  t1=$(request_time "$log")
  echo $(( (t1 - t0) / 1000000 )) >> "$work/shell.ms"
  echo $(( ($(grep -m1 '^listening ' "$log" | cut -d' ' -f2) - t0) / 1000000 )) >> "$work/listen.ms"
  sleep 2  # let the page settle before reading the peak
  grep VmHWM "/proc/$pid/status" | awk '{print $2}' >> "$work/rss.kb"
  srv=$(pgrep -P "$pid" -f "$server" || true)
  kill "$pid"; wait "$pid" 2>/dev/null || true
  [ -n "$srv" ] && kill -KILL $srv 2>/dev/null || true

  # The bare program on a server that is already listening.
  log="$work/bare-$i.log"
  port=$(free_port)
  PORT=$port BENCH_LOG="$log" "$server" & srv=$!
  for _ in $(seq 1 100); do grep -q listening "$log" 2>/dev/null && break; sleep 0.02; done
  t0=$(now)
  "$bare" "http://127.0.0.1:$port/" >/dev/null 2>&1 &
  pid=$!
  t1=$(request_time "$log")
  echo $(( (t1 - t0) / 1000000 )) >> "$work/bare.ms"
  sleep 2
  grep VmHWM "/proc/$pid/status" | awk '{print $2}' >> "$work/bare-rss.kb"
  kill "$pid"; wait "$pid" 2>/dev/null || true
  kill "$srv"; wait "$srv" 2>/dev/null || true
done

echo "runs: $runs (alternating), $(nproc) CPUs"
echo "shell: start -> GET /   median $(median < "$work/shell.ms") ms   all: $(tr '\n' ' ' < "$work/shell.ms")"
echo "bare:  start -> GET /   median $(median < "$work/bare.ms") ms   all: $(tr '\n' ' ' < "$work/bare.ms")"
echo "shell: start -> server listening   median $(median < "$work/listen.ms") ms"
echo "shell: peak RSS (VmHWM)   median $(median < "$work/rss.kb") kB   all: $(tr '\n' ' ' < "$work/rss.kb")"
echo "bare:  peak RSS (VmHWM)   median $(median < "$work/bare-rss.kb") kB   (web content runs in WebKit's own processes, not counted)"
