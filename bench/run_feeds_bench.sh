#!/usr/bin/env bash
# The launcher's own peak memory under Xvfb when the news and changelog
# feeds, the featured-servers answer and "updater/version.json" never end,
# against the same launcher with friendly answers of normal size (see
# bench/README.md). The launcher is `launcher_e2e` built for the run with a
# bundle that names the driver's loopback server; the e2e bundle is put back
# afterwards.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(realpath -m "${BUILD_DIR:-$root/build}")
results_dir=${BENCH_RESULTS_DIR:-$root/bench/results}
runs=${BENCH_RUNS:-3}
title="Feeds Bench"

cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" --target gui_feeds_memory >/dev/null

work=$(mktemp -d)
bundle="$build/tests/gui/e2e/bundle.toml"
cp "$bundle" "$work/e2e_bundle.toml"
trap 'cp "$work/e2e_bundle.toml" "$bundle"; rm -rf "$work"' EXIT
port=$("$build/bench/gui_feeds_memory" --free-port)
"$build/bench/gui_feeds_memory" --title "$title" --print-bundle "$port" >"$bundle"
cmake --build "$build" --target launcher_e2e >/dev/null

mkdir -p "$results_dir"
out="$results_dir/feeds-$(date -u +%Y%m%dT%H%M%SZ).jsonl"
env -u WAYLAND_DISPLAY WEBKIT_DISABLE_DMABUF_RENDERER=1 XDG_CACHE_HOME="$work/cache" XDG_DATA_HOME="$work/data" \
  XDG_CONFIG_HOME="$work/config" xvfb-run -a -s "-screen 0 1280x800x24 -noreset" \
  "$build/bench/gui_feeds_memory" --launcher "$build/tests/gui/launcher_e2e" --title "$title" --port "$port" \
  --runs "$runs" | grep '^{' | tee "$out"
echo "results in $out" >&2
