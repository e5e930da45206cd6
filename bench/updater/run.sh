#!/usr/bin/env bash
# Makes a bundle whose package is about 100 MB, publishes it with
# scripts/publish-update (prehashed, then legacy signature) and times the
# updater's verify + unpack beside `minisign -V` and `tar -xzf`; then serves
# the package from a loopback HTTPS server (a CA and certificate made here
# with openssl) and times the updater's download + verify + install beside
# `curl -o` + `minisign -V` + `tar -xzf`, with its peak memory.
# usage: bench/updater/run.sh [BUILD_DIR] [ROUNDS]
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
build="${1:-$root/build}"
rounds="${2:-5}"
bench="$build/bin/bench_updater_package"
download="$build/bin/bench_updater_download"
for b in "$bench" "$download"; do
  [[ -x "$b" ]] || { echo "build the targets bench_updater_package and bench_updater_download in $build first" >&2; exit 1; }
done
for tool in minisign curl openssl tar /usr/bin/time; do
  command -v "$tool" >/dev/null || { echo "missing $tool" >&2; exit 1; }
done

work="$(mktemp -d "${TMPDIR:-/tmp}/quorvane-bench-XXXXXX")"
trap 'rm -rf "$work"' EXIT
app="$work/Quorvane.app"
mkdir -p "$app/Contents/MacOS" "$app/Contents/Resources/resources/bin" "$app/Contents/Resources/resources/runtime"
# Mostly incompressible binaries (like node, ffmpeg, whisper-cli) plus many
# small text files (like a runtime folder).
head -c 60M /dev/urandom > "$app/Contents/Resources/resources/bin/node"
head -c 30M /dev/urandom > "$app/Contents/Resources/resources/bin/ffmpeg"
# The install takes only a program for this machine: a real one, padded.
cat /bin/sh > "$app/Contents/MacOS/Quorvane"
head -c 10M /dev/urandom >> "$app/Contents/MacOS/Quorvane"
chmod 755 "$app/Contents/MacOS/Quorvane"
# The install takes only a bundle that names its version and executable.
cat > "$app/Contents/Info.plist" <<'PLIST'
<?xml version="1.0" encoding="UTF-8"?>
<plist version="1.0">
<dict>
  <key>CFBundleExecutable</key>
  <string>Quorvane</string>
  <key>CFBundleShortVersionString</key>
  <string>1.0.0</string>
</dict>
</plist>
PLIST
# platform gap: GNU base64 (-w0); macOS's base64 needs -b 0 instead.
for i in $(seq 1 1000); do
  printf 'export const value%d = "%s";\n' "$i" "$(head -c 600 /dev/urandom | base64 -w0)" \
    > "$app/Contents/Resources/resources/runtime/module$i.mjs"
done
minisign -G -W -p "$work/bench.pub" -s "$work/bench.key" >/dev/null

# A throwaway root and a loopback server certificate signed by it.
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout "$work/ca.key" \
  -out "$work/ca.pem" -days 2 -subj "/CN=Quorvane bench CA" \
  -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign 2>/dev/null
openssl req -new -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout "$work/server.key" \
  -out "$work/server.csr" -subj "/CN=quorvane bench server" 2>/dev/null
printf 'subjectAltName=IP:127.0.0.1\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n' > "$work/server.ext"
openssl x509 -req -in "$work/server.csr" -CA "$work/ca.pem" -CAkey "$work/ca.key" -set_serial 1 -days 2 \
  -extfile "$work/server.ext" -out "$work/server.pem" 2>/dev/null

for mode in prehashed legacy; do
  flag=()
  [[ $mode == legacy ]] && flag=(--legacy)
  out="$work/out-$mode"
  "$root/scripts/publish-update" "${flag[@]}" "$app" 1.0.0 "$work/bench.key" https://127.0.0.1/updates "$out" >/dev/null
  pkg="$(ls "$out"/*.tar.gz)"
  echo "== $mode signature"
  "$bench" "$pkg" "$work/bench.pub" "$pkg.minisig" "$work/extract" "$rounds"
  echo "== $mode signature, over loopback HTTPS"
  "$download" "$pkg" "$work/bench.pub" "$pkg.minisig" "$work/ca.pem" "$work/server.pem" "$work/server.key" \
    "$work/download" "$rounds"
done
