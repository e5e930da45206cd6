# Shared by the audio benchmark scripts (sourced, not run).

# The pid of the program that /usr/bin/time (pid $1) runs.
child_of() {
  local p
  for _ in $(seq 200); do
    p=$(pgrep -P "$1" | head -n1 || true)
    [ -n "$p" ] && { echo "$p"; return; }
    sleep 0.02
  done
}
