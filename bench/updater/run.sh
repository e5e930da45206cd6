#!/usr/bin/env bash
# Makes a bundle whose package is about 100 MB, publishes it with
# scripts/publish-update (prehashed, then legacy signature) and times the
# updater's verify + unpack beside `minisign -V` and `tar -xzf`.
# usage: bench/updater/run.sh [BUILD_DIR] [ROUNDS]
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
build="${1:-$root/build}"
rounds="${2:-3}"
bench="$build/bin/bench_updater_package"
[[ -x "$bench" ]] || { echo "build the target bench_updater_package in $build first" >&2; exit 1; }

work="$(mktemp -d "${TMPDIR:-/tmp}/quorvane-bench-XXXXXX")"
trap 'rm -rf "$work"' EXIT
app="$work/Quorvane.app"
mkdir -p "$app/Contents/MacOS" "$app/Contents/Resources/resources/bin" "$app/Contents/Resources/resources/runtime"
# Mostly incompressible binaries (like node, ffmpeg, whisper-cli) plus many
# small text files (like a runtime folder).
head -c 60M /dev/urandom > "$app/Contents/Resources/resources/bin/node"
head -c 30M /dev/urandom > "$app/Contents/Resources/resources/bin/ffmpeg"
head -c 10M /dev/urandom > "$app/Contents/MacOS/Quorvane"
for i in $(seq 1 1000); do
  printf 'export const value%d = "%s";\n' "$i" "$(head -c 600 /dev/urandom | base64 -w0)" \
    > "$app/Contents/Resources/resources/runtime/module$i.mjs"
done
minisign -G -W -p "$work/bench.pub" -s "$work/bench.key" >/dev/null

for mode in prehashed legacy; do
  flag=()
  [[ $mode == legacy ]] && flag=(--legacy)
  out="$work/out-$mode"
  "$root/scripts/publish-update" "${flag[@]}" "$app" 1.0.0 "$work/bench.key" https://127.0.0.1/updates "$out" >/dev/null
  pkg="$(ls "$out"/*.tar.gz)"
  echo "== $mode signature"
  "$bench" "$pkg" "$work/bench.pub" "$pkg.minisig" "$work/extract" "$rounds"
done
