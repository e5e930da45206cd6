#!/usr/bin/env bash
# tapwell through what a laptop does, on a private PulseAudio and a private
# PipeWire (with WirePlumber and pipewire-pulse): a tone with a click every
# second and a little seeded noise plays into the default sink while the
# events below happen; tapwell records, two parecs record the monitor and
# the mic beside it. Afterwards the file is read against the played signal:
# file − wall clock, and per event the milliseconds shifted (the click grid
# moved), the tone's lost milliseconds and the mic's silent ones; then CPU
# and peak memory of tapwell and of the two parecs.
#
#   bench/audio/soak.sh [path/to/tapwell] [pulse|pipewire|both] [seconds between events]
#
# Events: 10 default-sink switches, the default sink removed and re-added,
# two default-source changes, the mic unloaded and reloaded, a 2 s sink
# suspend, a 2 s SIGSTOP of tapwell, the server killed and restarted. At 4 s
# between events a run takes about two minutes a server; give a larger
# spacing for a longer soak. Notes on reading: a suspended sink and a moved
# player hold the played signal up themselves (a reference monitor shows
# the same shift); after the restart a new player plays from its start, so
# the grid across the restart is not comparable. On PipeWire 0.3.65 a
# suspend-sink ends the playing stream itself (a parec of the monitor loses
# the tone as well), so the tone is absent from there to the restart. file − wall clock includes
# up to 100 ms after SIGTERM (tapwell's stop poll) and the start line's
# polling (10 ms).
set -euo pipefail

tapwell=${1:-build/bin/tapwell}
which=${2:-both}
gap=${3:-4}
here=$(cd "$(dirname "$0")" && pwd)
[ -x "$tapwell" ] || { echo "no tapwell at $tapwell" >&2; exit 2; }
for tool in pactl parec paplay sox /usr/bin/time c++; do
  command -v "$tool" >/dev/null || { echo "missing $tool" >&2; exit 2; }
done

dir=$(mktemp -d /tmp/quorvane-soak-XXXXXX)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  [ -f "$dir/pw/pids" ] && for p in $(cat "$dir/pw/pids"); do kill "$p" 2>/dev/null || true; done
  [ -n "${server_group:-}" ] && kill -- "-$server_group" 2>/dev/null
  [ -n "${server_pid:-}" ] && kill "$server_pid" 2>/dev/null
  wait 2>/dev/null || true
  rm -rf "$dir"
}
trap cleanup EXIT

c++ -O2 -std=c++20 -o "$dir/analyze" "$here/soak_analyze.cpp"
"$dir/analyze" gen "$dir/signal.wav" $((gap * 40 + 120))
sox -n -r 48000 -c 1 -b 16 "$dir/mic.wav" synth $((gap * 40 + 120)) sine 300 vol 0.5

. "$here/common.sh"

# --- PulseAudio --------------------------------------------------------------
pa_start() {
  mkdir -p "$dir/pa/run" "$dir/pa/home"
  cat > "$dir/pa/server.pa" <<PA
load-module module-null-sink sink_name=qsink rate=48000 channels=2
load-module module-null-sink sink_name=other rate=48000 channels=2
load-module module-sine-source source_name=qmic frequency=300 rate=48000
load-module module-sine-source source_name=othermic frequency=300 rate=48000
set-default-sink qsink
set-default-source qmic
load-module module-native-protocol-unix auth-anonymous=1 socket=$dir/pa/native
PA
  HOME=$dir/pa/home XDG_RUNTIME_DIR=$dir/pa/run XDG_CONFIG_HOME=$dir/pa/home PULSE_RUNTIME_PATH=$dir/pa/run \
    PULSE_STATE_PATH=$dir/pa/home DBUS_SESSION_BUS_ADDRESS=disabled: \
    pulseaudio -n --daemonize=no --system=no --exit-idle-time=-1 --use-pid-file=no \
      --log-target=file:"$dir/pa/server.log" -F "$dir/pa/server.pa" &
  server_pid=$!
  export PULSE_SERVER=unix:$dir/pa/native
  for _ in $(seq 200); do pactl info >/dev/null 2>&1 && return 0; sleep 0.05; done
  echo "pulseaudio did not start" >&2; exit 1
}
pa_kill() { kill -KILL "$server_pid"; wait "$server_pid" 2>/dev/null || true; server_pid=; }
pa_stop() { [ -n "${server_pid:-}" ] && { kill "$server_pid"; wait "$server_pid" 2>/dev/null || true; }; server_pid=; }
pa_mic_on() { pactl load-module module-sine-source source_name=qmic frequency=300 rate=48000 >/dev/null; }
pa_play_mic() { :; }

# --- PipeWire ----------------------------------------------------------------
pw_start() {
  mkdir -p "$dir/pw/run" "$dir/pw/home" "$dir/pw/config" "$dir/pw/state"
  chmod 700 "$dir/pw/run"
  cat > "$dir/pw/start.sh" <<SH
echo "\$DBUS_SESSION_BUS_ADDRESS" > $dir/pw/bus
pipewire >>$dir/pw/server.log 2>&1 &
echo \$! > $dir/pw/pids
sleep 0.5
wireplumber >>$dir/pw/server.log 2>&1 &
echo \$! >> $dir/pw/pids
pipewire-pulse >>$dir/pw/server.log 2>&1 &
echo \$! >> $dir/pw/pids
# The session bus lives as long as this script: through a server restart.
exec sleep 100000
SH
  HOME=$dir/pw/home XDG_RUNTIME_DIR=$dir/pw/run XDG_CONFIG_HOME=$dir/pw/config XDG_STATE_HOME=$dir/pw/state \
    PULSE_RUNTIME_PATH=$dir/pw/run/pulse PIPEWIRE_RUNTIME_DIR=$dir/pw/run DBUS_SESSION_BUS_ADDRESS= \
    setsid dbus-run-session -- sh "$dir/pw/start.sh" </dev/null >/dev/null 2>&1 &
  server_group=$!
  export PULSE_SERVER=unix:$dir/pw/run/pulse/native
  pw_devices
}
# The sinks and sources of every run: pipewire-pulse has no sine source, so
# the mic is a mono sink's monitor remapped into a source.
pw_devices() {
  pw_ready
  pactl load-module module-null-sink sink_name=qsink rate=48000 channels=2 >/dev/null
  pactl load-module module-null-sink sink_name=other rate=48000 channels=2 >/dev/null
  pactl load-module module-null-sink sink_name=micsink rate=48000 channels=1 channel_map=mono >/dev/null
  pactl load-module module-remap-source master=micsink.monitor source_name=othermic channels=1 channel_map=mono >/dev/null
  pw_mic_on
  pactl set-default-sink qsink
}
pw_ready() {
  for _ in $(seq 300); do
    if pactl info 2>/dev/null | grep -q "Default Sink: [^@]"; then return 0; fi
    sleep 0.1
  done
  echo "pipewire did not start" >&2; cat "$dir/pw/server.log" >&2; exit 1
}
pw_mic_on() {
  pactl load-module module-remap-source master=micsink.monitor source_name=qmic channels=1 channel_map=mono >/dev/null
  pactl set-default-source qmic
}
pw_play_mic() {
  paplay --device=micsink "$dir/mic.wav" & pids+=($!)
}
# The server processes only; the session bus stays, as a desktop's does.
pw_kill() {
  local p
  for p in $(cat "$dir/pw/pids"); do kill -KILL "$p" 2>/dev/null || true; done
}
pw_restart() {
  local bus; bus=$(cat "$dir/pw/bus")
  ( export HOME=$dir/pw/home XDG_RUNTIME_DIR=$dir/pw/run XDG_CONFIG_HOME=$dir/pw/config \
      XDG_STATE_HOME=$dir/pw/state PULSE_RUNTIME_PATH=$dir/pw/run/pulse PIPEWIRE_RUNTIME_DIR=$dir/pw/run \
      DBUS_SESSION_BUS_ADDRESS=$bus
    pipewire >>"$dir/pw/server.log" 2>&1 &
    echo $! > "$dir/pw/pids"
    sleep 0.5
    wireplumber >>"$dir/pw/server.log" 2>&1 &
    echo $! >> "$dir/pw/pids"
    pipewire-pulse >>"$dir/pw/server.log" 2>&1 &
    echo $! >> "$dir/pw/pids" )
  pw_devices
  pw_play_mic
}
pw_stop() {
  pw_kill
  [ -n "${server_group:-}" ] && { kill -- "-$server_group" 2>/dev/null || true; wait "$server_group" 2>/dev/null || true; }
  server_group=
}

module_of() { pactl list short modules | awk -v a="$1" 'index($0, a) {print $1; exit}'; }

# --- one soak ----------------------------------------------------------------
soak() {  # pa | pw
  local kind=$1 t0 tw tw_time ref_time ref mic_time mic
  rm -f "$dir/tapwell.wav" "$dir/events"
  "${kind}_start"
  "${kind}_play_mic"
  paplay --latency-msec=100 "$dir/signal.wav" & pids+=($!)
  sleep 3  # the idle sink settles to the player's latency
  /usr/bin/time -v -o "$dir/tapwell.time" "$tapwell" "$dir/tapwell.wav" 2>"$dir/tapwell.err" &
  tw_time=$!
  /usr/bin/time -v -o "$dir/ref.time" parec -d qsink.monitor --rate=48000 --channels=2 --format=s16le \
    --latency-msec=10 --file-format=wav "$dir/ref.wav" 2>/dev/null &
  ref_time=$!
  /usr/bin/time -v -o "$dir/mic.time" parec -d qmic --rate=48000 --channels=1 --format=s16le \
    --latency-msec=10 --file-format=wav "$dir/refmic.wav" 2>/dev/null &
  mic_time=$!
  for _ in $(seq 2000); do grep -q "SIGTERM to stop" "$dir/tapwell.err" && break; sleep 0.01; done
  t0=$(date +%s.%N)
  tw=$(child_of "$tw_time"); ref=$(child_of "$ref_time"); mic=$(child_of "$mic_time")
  pids+=("$tw" "$ref" "$mic")  # ended by the cleanup should this run fail
  ev() { echo "$(awk -v a="$t0" -v b="$(date +%s.%N)" 'BEGIN{printf "%.3f", b - a}') $1" >> "$dir/events"; }
  sleep "$gap"
  local sinks=(other qsink)
  for i in $(seq 0 9); do
    ev "default sink -> ${sinks[$((i % 2))]}"; pactl set-default-sink "${sinks[$((i % 2))]}"; sleep "$gap"
  done
  ev "default sink removed"; pactl unload-module "$(module_of "sink_name=qsink ")"; sleep "$gap"
  ev "default sink re-added"
  pactl load-module module-null-sink sink_name=qsink rate=48000 channels=2 >/dev/null
  pactl set-default-sink qsink; sleep "$gap"
  ev "default source -> othermic"; pactl set-default-source othermic; sleep "$gap"
  ev "default source -> qmic"; pactl set-default-source qmic; sleep "$gap"
  ev "mic unloaded"; pactl unload-module "$(module_of "source_name=qmic ")"; sleep "$gap"
  ev "mic reloaded"; "${kind}_mic_on"; pactl set-default-source qmic; sleep "$gap"
  ev "sink suspended 2 s"; pactl suspend-sink qsink 1; sleep 2; pactl suspend-sink qsink 0; sleep "$gap"
  ev "tapwell stopped 2 s"; kill -STOP "$tw"; sleep 2; kill -CONT "$tw"; sleep "$gap"
  # The references end with the server: their CPU is up to here.
  kill -TERM "$ref" "$mic"; wait "$ref_time" "$mic_time" 2>/dev/null || true
  ev "server killed (1 s)"; "${kind}_kill"; sleep 1
  if [ "$kind" = pa ]; then pa_start; else pw_restart; fi
  paplay --latency-msec=100 "$dir/signal.wav" & pids+=($!)
  sleep $((gap + 3))
  local wall
  wall=$(awk -v a="$t0" -v b="$(date +%s.%N)" 'BEGIN{printf "%.3f", b - a}')
  kill -TERM "$tw"; wait "$tw_time" || true
  echo
  echo "== $2: $(tail -n1 "$dir/tapwell.err" | sed 's/^tapwell: //')"
  grep -v "recording\|wrote" "$dir/tapwell.err" || true
  "$dir/analyze" read "$dir/tapwell.wav" "$dir/events" "$wall"
  printf '  %-26s %8s %8s %9s %12s\n' "" "user s" "sys s" "cpu s" "peak RSS kB"
  local f
  for f in tapwell:tapwell "parec (monitor)":ref "parec (mic)":mic; do
    local name=${f%%:*} file=$dir/${f##*:}.time
    local user sys rss
    user=$(grep -F "User time" "$file" | awk -F': ' '{print $2}')
    sys=$(grep -F "System time" "$file" | awk -F': ' '{print $2}')
    rss=$(grep -F "Maximum resident" "$file" | awk -F': ' '{print $2}')
    printf '  %-26s %8s %8s %9s %12s\n' "$name" "$user" "$sys" "$(awk -v u="$user" -v s="$sys" 'BEGIN{printf "%.2f", u + s}')" "$rss"
  done
  echo "  (the parecs ran until the server was killed; tapwell $wall s)"
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  pids=()
  "${kind}_stop"
  unset PULSE_SERVER
}

case $which in
  pulse) soak pa "PulseAudio $(pulseaudio --version | awk '{print $2}')" ;;
  pipewire) soak pw "PipeWire $(pipewire --version | awk '/libpipewire/ {print $NF}')" ;;
  both)
    soak pa "PulseAudio $(pulseaudio --version | awk '{print $2}')"
    soak pw "PipeWire $(pipewire --version | awk '/libpipewire/ {print $NF}')" ;;
  *) echo "which: pulse, pipewire or both" >&2; exit 64 ;;
esac
