#!/usr/bin/env bash
# The window host's benchmarks in one run under Xvfb, each against a peer run
# in the same session (see bench/README.md):
#   start-up: process start to the window on screen with the feeds answered,
#     the launcher against a bare WebKitGTK program showing the same page;
#   memory: the launcher's resident memory while an update downloads from the
#     demo source, against the same launcher idle;
#   event burst: how soon the page shows the end after the engine's last
#     event, the backlog rule against 64 events per tick;
#   feed render: the page's render time of the worst feeds within the host's
#     bound, against feeds of a real project's size;
#   hostile feeds (bench/run_feeds_bench.sh): the launcher's own peak memory
#     with endless feeds, featured servers and descriptor, against friendly ones.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(realpath -m "${BUILD_DIR:-$root/build}")
results_dir=${BENCH_RESULTS_DIR:-$root/bench/results}
runs=${BENCH_RUNS:-5}
# Per connection, so that the download lasts long enough to be sampled.
rate=${BENCH_DEMO_RATE:-300k}
burst_files=${BENCH_BURST_FILES:-100000}

cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" --target launcher launcher-publish gui_bare_webview gui_startup gui_download_memory \
  gui_event_burst gui_feed_render >/dev/null

work=$(mktemp -d)
trap '"$root/tools/demo_source.sh" stop "$work/source" >/dev/null 2>&1 || true; rm -rf "$work"' EXIT
export DEMO_PUBLISH="$build/tools/launcher-publish"
DEMO_RATE=$rate "$root/tools/demo_source.sh" prepare "$work/source" >/dev/null
DEMO_RATE=$rate "$root/tools/demo_source.sh" start "$work/source" >/dev/null
# The launcher as the build on offer: no self-update dialog over the page.
sed 's/^updater_version = .*/updater_version = "1.0.17"/' "$work/source/demo_bundle.toml" \
  >"$build/tests/gui/e2e/bundle.toml"
cmake --build "$build" --target launcher_e2e >/dev/null

page="$build/src/gui/page/user-index.html"
[ -f "$page" ] || page="$root/frontend/user/user-index.html"

mkdir -p "$results_dir"
out="$results_dir/gui-$(date -u +%Y%m%dT%H%M%SZ).jsonl"
cat >"$work/run.sh" <<SCRIPT
set -e
export XDG_CACHE_HOME="$work/cache" XDG_DATA_HOME="$work/data"
echo '{"bench":"startup"}'
"$build/bench/gui_startup" --runs $runs --launcher "$build/tests/gui/launcher_e2e" --title "Dovrik Demo" \
  --config "$work/source/run/config.toml" --peer "$build/bench/gui_bare_webview" --peer-args "$page Bare" \
  --peer-title Bare
echo '{"bench":"memory"}'
"$build/bench/gui_download_memory" --launcher "$build/tests/gui/launcher_e2e" --title "Dovrik Demo" \
  --config "$work/source/run/config.toml" --peer "$build/bench/gui_bare_webview" --peer-args "$page Bare" \
  --peer-title Bare
echo '{"bench":"event burst"}'
"$build/bench/gui_event_burst" --files $burst_files
"$build/bench/gui_event_burst" --files $burst_files --rate 40000
"$build/bench/gui_event_burst" --files 2000
"$build/bench/gui_event_burst" --files 2000 --plain
echo '{"bench":"feed render"}'
"$build/bench/gui_feed_render" --launcher "$build/src/app/launcher" --page "$page" --runs $runs
SCRIPT
env -u WAYLAND_DISPLAY WEBKIT_DISABLE_DMABUF_RENDERER=1 \
  xvfb-run -a -s "-screen 0 1280x800x24 -noreset" bash "$work/run.sh" | grep '^{' | tee "$out"
echo "results in $out" >&2
BUILD_DIR="$build" BENCH_RESULTS_DIR="$results_dir" "$root/bench/run_feeds_bench.sh"
