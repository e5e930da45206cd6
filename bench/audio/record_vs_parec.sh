#!/usr/bin/env bash
# Records the same playing sink for a fixed time with tapwell and with parec,
# at the same time, on a private PulseAudio server, and prints CPU time and
# peak memory of each side by side (from /usr/bin/time -v). With a separate
# input a second parec records it, as the budget is what two parecs on the
# same two sources take. Also measures how long tapwell takes from SIGTERM to
# exit.
#
#   bench/audio/record_vs_parec.sh [path/to/tapwell] [seconds]
set -euo pipefail

tapwell=${1:-build/bin/tapwell}
seconds=${2:-30}
[ -x "$tapwell" ] || { echo "no tapwell at $tapwell" >&2; exit 2; }
for tool in pulseaudio parec /usr/bin/time; do
  command -v "$tool" >/dev/null || { echo "missing $tool" >&2; exit 2; }
done

dir=$(mktemp -d /tmp/quorvane-bench-XXXXXX)
server_pid=
cleanup() {
  [ -n "$server_pid" ] && kill "$server_pid" 2>/dev/null && wait "$server_pid" 2>/dev/null
  rm -rf "$dir"
}
trap cleanup EXIT

# $1: default source ("qmic" for a separate input, "qsink.monitor" for none)
start_server() {
  mkdir -p "$dir/run" "$dir/home"
  cat > "$dir/server.pa" <<PA
load-module module-null-sink sink_name=qsink rate=48000 channels=2
load-module module-sine-source source_name=qmic frequency=300 rate=48000
load-module module-sine sink=qsink frequency=1000
set-default-sink qsink
set-default-source $1
load-module module-native-protocol-unix auth-anonymous=1 socket=$dir/native
PA
  HOME=$dir/home XDG_RUNTIME_DIR=$dir/run XDG_CONFIG_HOME=$dir/home PULSE_RUNTIME_PATH=$dir/run \
    PULSE_STATE_PATH=$dir/home DBUS_SESSION_BUS_ADDRESS=disabled: \
    pulseaudio -n --daemonize=no --system=no --exit-idle-time=-1 --use-pid-file=no \
      --log-target=file:"$dir/server.log" -F "$dir/server.pa" &
  server_pid=$!
  for _ in $(seq 200); do
    PULSE_SERVER=unix:$dir/native pactl info >/dev/null 2>&1 && return 0
    sleep 0.05
  done
  echo "pulseaudio did not start" >&2; cat "$dir/server.log" >&2; exit 1
}

stop_server() {
  kill "$server_pid"; wait "$server_pid" 2>/dev/null || true; server_pid=
  rm -rf "$dir/run" "$dir/home"
}

. "$(dirname "$0")/common.sh"

field() { grep -F "$2" "$1" | head -n1 | awk -F': ' '{print $2}'; }

row() {  # name, time -v output, wav
  local user sys rss
  user=$(field "$2" "User time (seconds)")
  sys=$(field "$2" "System time (seconds)")
  rss=$(field "$2" "Maximum resident set size (kbytes)")
  printf '%-26s %8s %8s %9s %12s %10s\n' "$1" "$user" "$sys" \
    "$(awk -v u="$user" -v s="$sys" 'BEGIN{printf "%.2f", u + s}')" "$rss" "$(stat -c %s "$3")"
}

# One run: tapwell and parec on the same sink at the same time.
run() {  # label, default source
  start_server "$2"
  export PULSE_SERVER=unix:$dir/native
  /usr/bin/time -v -o "$dir/tapwell.time" "$tapwell" "$dir/tapwell.wav" 2>"$dir/tapwell.err" &
  local tw_time=$!
  /usr/bin/time -v -o "$dir/parec.time" parec -d qsink.monitor --rate=48000 --channels=2 \
    --format=s16le --latency-msec=10 --file-format=wav "$dir/parec.wav" &
  local pa_time=$!
  local mic_time= mic=
  if [ "$2" = qmic ]; then
    /usr/bin/time -v -o "$dir/parec-mic.time" parec -d qmic --rate=48000 --channels=1 \
      --format=s16le --latency-msec=10 --file-format=wav "$dir/parec-mic.wav" &
    mic_time=$!
  fi
  local tw pa
  tw=$(child_of "$tw_time"); pa=$(child_of "$pa_time")
  [ -n "$mic_time" ] && mic=$(child_of "$mic_time")
  sleep "$seconds"
  local t0 t1
  t0=$(date +%s.%N)
  kill -TERM "$tw" "$pa" $mic
  while kill -0 "$tw" 2>/dev/null; do sleep 0.001; done
  t1=$(date +%s.%N)
  wait "$tw_time" "$pa_time" $mic_time || true
  unset PULSE_SERVER
  echo
  echo "$1 ($seconds s; $(tail -n1 "$dir/tapwell.err" | sed 's/^tapwell: //'))"
  printf '%-26s %8s %8s %9s %12s %10s\n' "" "user s" "sys s" "cpu s" "peak RSS kB" "bytes"
  row "tapwell" "$dir/tapwell.time" "$dir/tapwell.wav"
  row "parec (monitor, s16 wav)" "$dir/parec.time" "$dir/parec.wav"
  if [ -n "$mic_time" ]; then
    row "parec (mic, s16 wav)" "$dir/parec-mic.time" "$dir/parec-mic.wav"
    cpu() { awk -v u="$(field "$1" "User time (seconds)")" -v s="$(field "$1" "System time (seconds)")" 'BEGIN{print u + s}'; }
    awk -v t="$(cpu "$dir/tapwell.time")" -v a="$(cpu "$dir/parec.time")" -v b="$(cpu "$dir/parec-mic.time")" \
      'BEGIN{printf "tapwell cpu / two parecs: %.2f s / %.2f s (%s)\n", t, a + b, t <= a + b ? "within budget" : "OVER budget"}'
  fi
  awk -v a="$t0" -v b="$t1" 'BEGIN{printf "tapwell SIGTERM to exit: %.0f ms\n", (b - a) * 1000}'
  stop_server
}

# SIGTERM to exit over several short recordings: the signal wakes the wait
# at once, so this is the teardown (stop, destroy, write, patch, close).
stop_times() {
  start_server qmic
  export PULSE_SERVER=unix:$dir/native
  local times=()
  for _ in 1 2 3 4 5 6 7 8; do
    "$tapwell" "$dir/stop.wav" 2>/dev/null &
    local tw=$!
    sleep 2
    local t0 t1
    t0=$(date +%s.%N)
    kill -TERM "$tw"
    wait "$tw" || true
    t1=$(date +%s.%N)
    times+=("$(awk -v a="$t0" -v b="$t1" 'BEGIN{printf "%.0f", (b - a) * 1000}')")
  done
  unset PULSE_SERVER
  echo
  echo "tapwell SIGTERM to exit over ${#times[@]} runs (ms): ${times[*]}"
  printf '%s\n' "${times[@]}" | sort -n | awk '{v[NR]=$1} END{printf "  min %d, median %d, max %d\n", v[1], v[int((NR+1)/2)], v[NR]}'
  stop_server
}

# Bytes differ beyond the sample format: tapwell fills the time before the
# monitor's first data (and any stall) with silence, so its file follows the
# clock; parec's file begins with the monitor's first data.
run "same stream: default input is the monitor, 2 channels each" qsink.monitor
run "tapwell with a separate input (3 channels) beside parec (2)" qmic
stop_times
