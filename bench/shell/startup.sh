#!/usr/bin/env bash
# Time from start until the web view asks for "/", and until the window is
# on screen with the page drawn (the page asks for "/painted" two animation
# frames after it runs; a hidden view draws no frames): the shell (which
# starts its own server, here one that listens at once) and a bare
# wxWidgets web-view program on an already-listening server, alternating,
# in one private Xvfb; the ratios of the medians. Also the memory of each whole app
# while its page is shown: the UI process, the web engine's processes and
# the server, sampled every 0.1 s for 2 s after the request (the largest
# total RSS and total PSS of the tree, and the sum of its VmHWM at the end),
# beside the UI process's own peak (VmHWM).
# Usage: startup.sh QUORVANE BARE_WEBVIEW BENCH_SERVER [RUNS]
set -euo pipefail
if [ "${1:-}" != "--in-xvfb" ]; then
  exec xvfb-run -a -s "-screen 0 1280x800x24 -nolisten tcp" bash "$0" --in-xvfb "$@"
fi
shift
shell=$(realpath "$1") bare=$(realpath "$2") server=$(realpath "$3") runs=${4:-7}
# The shell's update task checks the built-in endpoint at start; send its
# HTTPS through a closed loopback port so that nothing leaves the machine
# (the check then fails at once, as it does offline).
export https_proxy=http://127.0.0.1:1 HTTPS_PROXY=http://127.0.0.1:1 no_proxy=127.0.0.1,localhost NO_PROXY=127.0.0.1,localhost
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/runtime" "$work/home"

now() { date +%s%N; }
free_port() { node -e 'const s = require("net").createServer().listen(0, "127.0.0.1", () => { console.log(s.address().port); s.close(); })'; }
# Waits for a "request" line in $1 (for the path $2, default any); prints
# its time (ns).
request_time() {
  for _ in $(seq 1 600); do
    if line=$(grep -m1 "^request [0-9]* GET ${2:-}" "$1" 2>/dev/null); then echo "$line" | cut -d' ' -f2; return; fi
    sleep 0.05
  done
  echo "no request ${2:-}within 30 s" >&2; return 1
}
first_conn_after() {  # first connection time (ns) in $1
  grep -m1 '^conn ' "$1" | cut -d' ' -f2
}
median() { sort -n | awk '{a[NR]=$1} END {print (NR%2) ? a[(NR+1)/2] : int((a[NR/2]+a[NR/2+1])/2)}'; }
descendants() {  # the given pids and all their descendants
  local p
  for p in "$@"; do
    echo "$p"
    # shellcheck disable=SC2046
    descendants $(pgrep -P "$p" || true)
  done
}
# Samples the process trees under the given pids while the page is shown;
# appends "max-total-RSS max-total-PSS sum-of-VmHWM" (kB) to $1 and the
# process names to $1.names.
sample_tree() {
  local out=$1 rss=0 pss=0 hwm=0 r p h pids
  shift
  for _ in $(seq 1 20); do
    pids=$(descendants "$@")
    read -r r p h < <(for q in $pids; do cat "/proc/$q/status" "/proc/$q/smaps_rollup" 2>/dev/null || true; done |
      awk '/^VmRSS:/ {r += $2} /^Pss:/ {p += $2} /^VmHWM:/ {h += $2} END {print r + 0, p + 0, h + 0}')
    (( r > rss )) && rss=$r
    (( p > pss )) && pss=$p
    hwm=$h
    sleep 0.1
  done
  echo "$rss $pss $hwm" >> "$out"
  for q in $pids; do cat "/proc/$q/comm" 2>/dev/null || true; done | sort | uniq -c | awk '{printf "%s%s x%s", (NR > 1 ? ", " : ""), $2, $1} END {print ""}' > "$out.names"
  echo "$pids" > "$out.pids"
}
col() { awk -v c="$1" '{print $c}'; }
hz=$(getconf CLK_TCK)
start_ticks() { sed 's/.*) //' "/proc/$1/stat" | awk '{print $20}'; }  # field 22, in clock ticks
# Appends to $1 when the web engine's network and web processes started,
# in ms after the UI process $2 (clock-tick resolution).
engine_start() {
  local out=$1 ui=$2 q name net=- web=-
  for q in $(descendants "$ui"); do
    name=$(cat "/proc/$q/comm" 2>/dev/null || true)
    case $name in
      WebKitNetworkPr) net=$(( ($(start_ticks "$q") - $(start_ticks "$ui")) * 1000 / hz )) ;;
      WebKitWebProces) web=$(( ($(start_ticks "$q") - $(start_ticks "$ui")) * 1000 / hz )) ;;
    esac
  done
  echo "$net $web" >> "$out"
}

: > "$work/shell.ms"; : > "$work/bare.ms"; : > "$work/rss.kb"; : > "$work/bare-rss.kb"; : > "$work/listen.ms"
: > "$work/shell-tree.kb"; : > "$work/bare-tree.kb"; : > "$work/probe.ms"; : > "$work/shell-engine.ms"; : > "$work/bare-engine.ms"
: > "$work/shell-painted.ms"; : > "$work/bare-painted.ms"
for i in $(seq 1 "$runs"); do
  # The shell: its "node program" is the benchmark server.
  log="$work/shell-$i.log"
  t0=$(now)
  HOME="$work/home" RUNTIME_DIR="$work/runtime" NODE_BIN="$server" BENCH_LOG="$log" \
    "$shell" >/dev/null 2>&1 &
  pid=$!
  t1=$(request_time "$log")
  echo $(( (t1 - t0) / 1000000 )) >> "$work/shell.ms"
  echo $(( ($(request_time "$log" "/painted ") - t0) / 1000000 )) >> "$work/shell-painted.ms"
  echo $(( ($(grep -m1 '^listening ' "$log" | cut -d' ' -f2) - t0) / 1000000 )) >> "$work/listen.ms"
  echo $(( ($(first_conn_after "$log") - t0) / 1000000 )) >> "$work/probe.ms"
  engine_start "$work/shell-engine.ms" "$pid"
  sample_tree "$work/shell-tree.kb" "$pid"
  grep VmHWM "/proc/$pid/status" | awk '{print $2}' >> "$work/rss.kb"
  kill "$pid"; wait "$pid" 2>/dev/null || true
  # shellcheck disable=SC2046
  kill -KILL $(cat "$work/shell-tree.kb.pids") 2>/dev/null || true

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
  echo $(( ($(request_time "$log" "/painted ") - t0) / 1000000 )) >> "$work/bare-painted.ms"
  engine_start "$work/bare-engine.ms" "$pid"
  sample_tree "$work/bare-tree.kb" "$pid" "$srv"
  grep VmHWM "/proc/$pid/status" | awk '{print $2}' >> "$work/bare-rss.kb"
  kill "$pid"; wait "$pid" 2>/dev/null || true
  kill "$srv"; wait "$srv" 2>/dev/null || true
  # shellcheck disable=SC2046
  kill -KILL $(cat "$work/bare-tree.kb.pids") 2>/dev/null || true
done

echo "runs: $runs (alternating), $(nproc) CPUs"
echo "shell: start -> GET /   median $(median < "$work/shell.ms") ms   all: $(tr '\n' ' ' < "$work/shell.ms")"
echo "bare:  start -> GET /   median $(median < "$work/bare.ms") ms   all: $(tr '\n' ' ' < "$work/bare.ms")"
echo "shell: start -> window on screen, page painted   median $(median < "$work/shell-painted.ms") ms   all: $(tr '\n' ' ' < "$work/shell-painted.ms")"
echo "bare:  start -> window on screen, page painted   median $(median < "$work/bare-painted.ms") ms   all: $(tr '\n' ' ' < "$work/bare-painted.ms")"
echo "shell: start -> server listening   median $(median < "$work/listen.ms") ms"
echo "shell: start -> readiness probe connected   median $(median < "$work/probe.ms") ms"
for side in shell bare; do
  printf '%-6s start -> web engine network process   median %s ms, web process   median %s ms\n' "$side:" \
    "$(col 1 < "$work/$side-engine.ms" | median)" "$(col 2 < "$work/$side-engine.ms" | median)"
done
echo "shell: peak RSS (VmHWM)   median $(median < "$work/rss.kb") kB   all: $(tr '\n' ' ' < "$work/rss.kb")"
echo "bare:  peak RSS (VmHWM)   median $(median < "$work/bare-rss.kb") kB   (the UI process only)"
# Each shell run and the bare run after it share the machine's load of the
# moment, so the ratio of each pair is steadier than the ratio of medians.
pair_ratio=$(paste "$work/shell.ms" "$work/bare.ms" | awk '{print $1 / $2}' | sort -g |
  awk '{a[NR] = $1} END {printf "%.2f", (NR % 2) ? a[(NR + 1) / 2] : (a[NR / 2] + a[NR / 2 + 1]) / 2}')
echo "start-up to GET / shell/bare (medians): $(awk -v s="$(median < "$work/shell.ms")" -v b="$(median < "$work/bare.ms")" 'BEGIN {printf "%.2f", s / b}')   median of per-run ratios: $pair_ratio"
painted_ratio=$(paste "$work/shell-painted.ms" "$work/bare-painted.ms" | awk '{print $1 / $2}' | sort -g |
  awk '{a[NR] = $1} END {printf "%.2f", (NR % 2) ? a[(NR + 1) / 2] : (a[NR / 2] + a[NR / 2 + 1]) / 2}')
echo "start-up to painted window shell/bare (medians): $(awk -v s="$(median < "$work/shell-painted.ms")" -v b="$(median < "$work/bare-painted.ms")" 'BEGIN {printf "%.2f", s / b}')   median of per-run ratios: $painted_ratio   (goal <= 1.2)"
mib() { awk '{printf "%.1f", $1 / 1024}'; }
for side in shell bare; do
  f="$work/$side-tree.kb"
  printf '%-6s whole app (%s): max total RSS median %s MiB, max total PSS median %s MiB, sum of VmHWM median %s MiB\n' \
    "$side:" "$(cat "$f.names")" "$(col 1 < "$f" | median | mib)" "$(col 2 < "$f" | median | mib)" "$(col 3 < "$f" | median | mib)"
done
echo "memory shell/bare (median max total RSS): $(awk -v s="$(col 1 < "$work/shell-tree.kb" | median)" -v b="$(col 1 < "$work/bare-tree.kb" | median)" 'BEGIN {printf "%.2f", s / b}')"
echo "(total RSS counts a shared page once per process that maps it; PSS shares it out, also with unrelated"
echo " processes, so it moves with what else runs; the server is the benchmark server, not node)"
