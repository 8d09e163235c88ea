#!/usr/bin/env bash
# Benchmarks the patch engine against its peers in one run: the full check
# against sha256sum, the quick check's reads, the download against aria2c and
# the memory of a 2 GiB download, all from a generated update source served
# by a private nginx on 127.0.0.1. See bench/README.md.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)

# Sizes: BENCH_SMALL=1 gives a quick run; every size can also be set alone.
if [ "${BENCH_SMALL:-0}" = 1 ]; then
  def_small=200 def_large=2 def_large_mib=32 def_huge_mib=256
else
  def_small=2000 def_large=4 def_large_mib=256 def_huge_mib=2048
fi
small_files=${BENCH_SMALL_FILES:-$def_small}
small_min_kib=${BENCH_SMALL_MIN_KIB:-1}
small_max_kib=${BENCH_SMALL_MAX_KIB:-64}
large_files=${BENCH_LARGE_FILES:-$def_large}
large_mib=${BENCH_LARGE_MIB:-$def_large_mib}
huge_mib=${BENCH_HUGE_MIB:-$def_huge_mib}
parallel=${BENCH_PARALLEL:-8}
# Every how many small files one is marked compressed (0: none).
compress_every=${BENCH_COMPRESS_EVERY:-4}
# Peak memory allowed while downloading the huge file.
rss_limit_mib=${BENCH_RSS_LIMIT_MIB:-64}
results_dir=${BENCH_RESULTS_DIR:-$root/bench/results}
build_dir=${BUILD_DIR:-$root/build}
patch_run=${PATCH_RUN:-$build_dir/bench/patch_run}

for tool in nginx aria2c zstd openssl sha256sum; do
  command -v "$tool" >/dev/null || [ -x "/usr/sbin/$tool" ] || { echo "missing tool: $tool (run scripts/setup)" >&2; exit 1; }
done
nginx_bin=$(command -v nginx || echo /usr/sbin/nginx)

if [ -z "${PATCH_RUN:-}" ]; then
  echo "building patch_run in $build_dir ..." >&2
  cmake -S "$root" -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  cmake --build "$build_dir" --target patch_run -j "$(nproc)" >/dev/null
fi
[ -x "$patch_run" ] || { echo "patch_run not found at $patch_run" >&2; exit 1; }

work=$(mktemp -d "${TMPDIR:-/tmp}/patch-bench.XXXXXX")
nginx_pid=""
cleanup() {
  if [ -n "$nginx_pid" ]; then
    kill "$nginx_pid" 2>/dev/null || true
    wait "$nginx_pid" 2>/dev/null || true
  fi
  if [ "${BENCH_KEEP:-0}" = 1 ]; then echo "kept $work" >&2; else rm -rf "$work"; fi
}
trap cleanup EXIT

now_ms() { date +%s%3N; }
log() { printf '[%s] %s\n' "$(date +%T)" "$*" >&2; }
# A value of the flat JSON line that patch_run prints.
field() { sed -n "s/.*\"$2\":\"\{0,1\}\([^,\"}]*\).*/\1/p" <<<"$1"; }
# Endless bytes that look random but compress somewhat (base64 of AES-CTR).
random_stream() {
  openssl enc -aes-128-ctr -nosalt -K 000102030405060708090a0b0c0d0e0f -iv "$1" -in /dev/zero 2>/dev/null |
    base64 -w 76 || true
}
# JSON text of a path (the generated names need no escapes beyond these).
json_path() { local p=${1//\\/\\\\}; printf '"%s"' "${p//\"/\\\"}"; }
url_path() { local p=${1// /%20}; printf '%s' "$p"; }

# ---------------------------------------------------------------- the source
main_src=$work/www/main/game
huge_src=$work/www/huge/game
mkdir -p "$main_src" "$huge_src" "$work/tmp" "$work/appdata"
export LOCALAPPDATA=$work/appdata

log "generating $small_files small files (${small_min_kib}-${small_max_kib} KiB) and $large_files x $large_mib MiB"
paths=()
RANDOM=42
folders=$(( (small_files + 99) / 100 ))
for ((d = 0; d < folders; d++)); do mkdir -p "$main_src/data/d$d"; done
mkdir -p "$main_src/big"
# Large files are spread through the manifest so no two sit side by side.
large_every=$(( small_files / (large_files + 1) + 1 ))
{
  l=0
  for ((i = 0; i < small_files; i++)); do
    if ((l < large_files && i > 0 && i % large_every == 0)); then
      p="big/large_$l.pak"
      head -c $((large_mib * 1024 * 1024)) >"$main_src/$p"
      paths+=("$p")
      l=$((l + 1))
    fi
    if ((i % 97 == 5)); then p="data/d$((i % folders))/file $i.bin"; else p="data/d$((i % folders))/file_$i.bin"; fi
    kib=$((small_min_kib + RANDOM % (small_max_kib - small_min_kib + 1)))
    head -c $((kib * 1024 - RANDOM % 512)) >"$main_src/$p"
    paths+=("$p")
  done
  for (( ; l < large_files; l++)); do
    p="big/large_$l.pak"
    head -c $((large_mib * 1024 * 1024)) >"$main_src/$p"
    paths+=("$p")
  done
} < <(random_stream 01)

# Entries marked compressed: every n-th small file and the first large one.
declare -A compressed=()
for ((i = 0; i < ${#paths[@]}; i++)); do
  p=${paths[i]}
  if [[ $p == big/large_0.pak ]] || { ((compress_every > 0)) && ((i % compress_every == 1)) && [[ $p == data/* ]]; }; then
    compressed[$p]=1
  fi
done
log "compressing ${#compressed[@]} entries with zstd"
for p in "${!compressed[@]}"; do printf '%s\0' "$main_src/$p"; done |
  xargs -0 -P "$(nproc)" -n 32 zstd -q -3 -f

log "hashing the source"
declare -A sha=()
while IFS= read -r line; do
  h=${line%% *}
  f=${line#* \*}
  sha[${f#"$main_src/"}]=$h
done < <(
  # One output file per batch: parallel writers to one pipe would cut lines.
  mkdir -p "$work/digests"
  printf '%s\0' "${paths[@]/#/$main_src/}" |
    xargs -0 -P "$(nproc)" -n 64 sh -c 'openssl dgst -sha256 -r "$@" >"$(mktemp -p "$0")"' "$work/digests"
  cat "$work/digests"/*
)

write_manifest() {  # folder, then the manifest paths in order
  local dir=$1 first=1 p size zsize
  shift
  {
    printf '{"version":"bench-1","base_url":"","mandatory_update":false,"files":['
    for p in "$@"; do
      size=$(stat -c %s "$dir/$p")
      ((first)) || printf ','
      first=0
      [ -n "${sha[$p]:-}" ] || { echo "no digest for $p" >&2; exit 1; }
      printf '{"path":%s,"size":%s,"sha256":"%s"' "$(json_path "$p")" "$size" "${sha[$p]}"
      if [ -n "${compressed[$p]:-}" ]; then
        zsize=$(stat -c %s "$dir/$p.zst")
        printf ',"compressed":true,"compressed_size":%s' "$zsize"
      fi
      printf '}'
    done
    printf ']}\n'
  } >"$dir/manifest.json"
}
write_manifest "$main_src" "${paths[@]}"

log "generating the ${huge_mib} MiB file (sparse)"
truncate -s $((huge_mib * 1024 * 1024)) "$huge_src/huge.bin"
for ((k = 0; k < 16; k++)); do
  printf 'patch bench block %d' "$k" |
    dd of="$huge_src/huge.bin" bs=1 seek=$((k * huge_mib * 65536 + 4093)) conv=notrunc status=none
done
sha[huge.bin]=$(openssl dgst -sha256 -r "$huge_src/huge.bin" | cut -c1-64)
write_manifest "$huge_src" huge.bin

log "signing the manifests with a fresh Ed25519 key"
openssl genpkey -algorithm ed25519 -out "$work/key.pem" 2>/dev/null
key=$(openssl pkey -in "$work/key.pem" -pubout -outform DER | tail -c 32 | od -An -v -tx1 | tr -d ' \n')
for dir in "$main_src" "$huge_src"; do
  openssl pkeyutl -sign -inkey "$work/key.pem" -rawin -in "$dir/manifest.json" -out "$work/sig.bin"
  base64 -w 0 "$work/sig.bin" >"$dir/manifest.sig"
done

tree_bytes=0
for p in "${paths[@]}"; do tree_bytes=$((tree_bytes + $(stat -c %s "$main_src/$p"))); done
tree_files=${#paths[@]}

# ----------------------------------------------------------------- the server
start_nginx() {
  local attempt port user_line=""
  if [ "$(id -u)" = 0 ]; then user_line="user $(id -un) $(id -gn);"; fi
  for attempt in 1 2 3 4 5 6 7 8 9 10; do
    port=$((20000 + RANDOM % 40000))
    cat >"$work/nginx.conf" <<EOF
$user_line
worker_processes 4;
error_log $work/nginx-error.log warn;
pid $work/nginx.pid;
events { worker_connections 1024; }
http {
  default_type application/octet-stream;
  types { }
  access_log off;
  sendfile on;
  tcp_nopush on;
  keepalive_requests 100000;
  client_body_temp_path $work/tmp/body;
  proxy_temp_path $work/tmp/proxy;
  fastcgi_temp_path $work/tmp/fastcgi;
  uwsgi_temp_path $work/tmp/uwsgi;
  scgi_temp_path $work/tmp/scgi;
  server {
    listen 127.0.0.1:$port;
    root $work/www;
  }
}
EOF
    "$nginx_bin" -p "$work" -c "$work/nginx.conf" -g 'daemon off;' 2>>"$work/nginx-error.log" &
    nginx_pid=$!
    for _ in $(seq 50); do
      if ! kill -0 "$nginx_pid" 2>/dev/null; then break; fi
      if (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then
        base_url="http://127.0.0.1:$port"
        return 0
      fi
      sleep 0.1
    done
    kill "$nginx_pid" 2>/dev/null || true
    wait "$nginx_pid" 2>/dev/null || true
    nginx_pid=""
  done
  echo "nginx did not start:" >&2
  cat "$work/nginx-error.log" >&2
  exit 1
}
start_nginx
log "nginx serves $work/www at $base_url"

run_patch() {  # patch_run arguments; prints its JSON line
  local out
  if ! out=$("$patch_run" --key "$key" --parallel "$parallel" "$@"); then
    echo "patch_run $* failed" >&2
    exit 1
  fi
  printf '%s\n' "$out"
}
cat_tree() { find "$1" -type f -print0 | xargs -0 -P "$(nproc)" -n 64 cat >/dev/null; }

# ------------------------------------------------------- download vs aria2c
log "download: launcher into an empty folder (parallel $parallel)"
cat_tree "$work/www/main"
dl_json=$(run_patch --source "$base_url/main" --game "$work/game")
dl_ms=$(field "$dl_json" download_ms)
dl_bytes=$(field "$dl_json" bytes_downloaded)
dl_count=$(field "$dl_json" files_to_download)
[ "$dl_count" = "$tree_files" ] || { echo "launcher listed $dl_count of $tree_files files to download" >&2; exit 1; }

log "download: aria2c -j $parallel -x 1 (the same files the launcher fetched)"
: >"$work/aria2.list"
for p in "${paths[@]}"; do
  suffix=""
  [ -n "${compressed[$p]:-}" ] && suffix=.zst
  printf '%s/main/game/%s%s\n  out=%s%s\n' "$base_url" "$(url_path "$p")" "$suffix" "$p" "$suffix" >>"$work/aria2.list"
done
# Without --auto-save-interval=0 aria2c saves its control file for every
# download and spends most of a many-small-files run doing so; no
# preallocation either, as the launcher writes plain files too.
t0=$(now_ms)
aria2c -q -j "$parallel" -x 1 -i "$work/aria2.list" -d "$work/aria2" --allow-overwrite=true \
  --auto-file-renaming=false --summary-interval=0 --console-log-level=error \
  --auto-save-interval=0 --file-allocation=none
aria_ms=$(($(now_ms) - t0))
aria_bytes=$(find "$work/aria2" -type f -printf '%s\n' | awk '{s += $1} END {print s + 0}')
rm -rf "$work/aria2"

# ---------------------------------------------------- full check vs sha256sum
log "full check: launcher vs sha256sum on the installed tree (warm page cache)"
cat_tree "$work/game"
full_json=$(run_patch --source "$base_url/main" --game "$work/game" --full)
full_ms=$(field "$full_json" check_ms)
workers=$(field "$full_json" hash_workers)
[ "$(field "$full_json" files_to_download)" = 0 ] || { echo "full check found files to download" >&2; exit 1; }
# Batches small enough that every worker gets several: one sha256sum hashes
# its batch file after file, so a batch of large files would serialise them.
batch=$(( tree_files / (workers * 8) ))
((batch < 1)) && batch=1
((batch > 64)) && batch=64
t0=$(now_ms)
printf '%s\0' "${paths[@]/#/$work/game/}" | xargs -0 -P "$workers" -n "$batch" sha256sum >"$work/sha256sum.out"
sha_ms=$(($(now_ms) - t0))
sha_lines=$(wc -l <"$work/sha256sum.out")

# ------------------------------------------------------ quick check, reads
log "quick check: unchanged tree, cache filled by the full check"
quick_json=$(run_patch --source "$base_url/main" --game "$work/game")
quick_ms=$(field "$quick_json" check_ms)
quick_rchar=$(field "$quick_json" check_rchar)
quick_read_bytes=$(field "$quick_json" check_read_bytes)
cache_bytes=$(stat -c %s "$work/appdata/DovrikLauncher/file_state_cache.json" 2>/dev/null || echo 0)
[ "$(field "$quick_json" files_to_download)" = 0 ] || { echo "quick check found files to download" >&2; exit 1; }
rm -rf "$work/game"

# ------------------------------------------------------ memory of a huge file
log "memory: downloading the ${huge_mib} MiB file"
huge_json=$(run_patch --source "$base_url/huge" --game "$work/game-huge")
huge_rss=$(field "$huge_json" peak_rss_kib)
huge_ms=$(field "$huge_json" download_ms)
cmp -s "$huge_src/huge.bin" "$work/game-huge/huge.bin" || { echo "huge file differs after download" >&2; exit 1; }
rm -rf "$work/game-huge"
: >"$work/huge.list"
printf '%s/huge/game/huge.bin\n  out=huge.bin\n' "$base_url" >"$work/huge.list"
t0=$(now_ms)
aria_rss=$( { /usr/bin/time -f '%M' aria2c -q -x 1 -i "$work/huge.list" -d "$work/aria2-huge" \
  --allow-overwrite=true --auto-file-renaming=false --console-log-level=error --auto-save-interval=0 \
  --file-allocation=none; } 2>&1 | tail -n 1 || echo 0)
aria_huge_ms=$(($(now_ms) - t0))
rm -rf "$work/aria2-huge"

# ---------------------------------------------------------------- the report
mkdir -p "$results_dir"
stamp=$(date +%Y%m%d-%H%M%S)
awk -v full_ms="$full_ms" -v sha_ms="$sha_ms" -v dl_ms="$dl_ms" -v aria_ms="$aria_ms" \
  -v dl_bytes="$dl_bytes" -v aria_bytes="$aria_bytes" -v tree_bytes="$tree_bytes" -v tree_files="$tree_files" \
  -v quick_ms="$quick_ms" -v rchar="$quick_rchar" -v read_bytes="$quick_read_bytes" -v cache_bytes="$cache_bytes" \
  -v huge_rss="$huge_rss" -v huge_ms="$huge_ms" -v huge_mib="$huge_mib" -v aria_rss="$aria_rss" -v aria_huge_ms="$aria_huge_ms" \
  -v rss_limit="$rss_limit_mib" -v workers="$workers" -v parallel="$parallel" -v sha_lines="$sha_lines" \
  -v out="$results_dir/patch-bench-$stamp.json" '
function mibs(bytes, ms) { return ms > 0 ? bytes / 1048576 / (ms / 1000) : 0 }
function verdict(ok) { return ok ? "ok" : "MISSED" }
BEGIN {
  full_ratio = full_ms > 0 ? sha_ms / full_ms : 0
  dl_ratio = dl_ms > 0 ? aria_ms / dl_ms : 0
  quick_ok = (rchar != "" && rchar + 0 <= cache_bytes + 1048576)
  rss_mib = huge_rss / 1024
  huge_ratio = huge_ms > 0 ? aria_huge_ms / huge_ms : 0
  printf "\n%-34s %12s %12s %8s %s\n", "measure", "launcher", "peer", "ratio", "goal"
  printf "%-34s %9.0f ms %9.0f ms %8.2f %s (>= 0.8)\n", "full check (" workers " workers) vs sha256sum", full_ms, sha_ms, full_ratio, verdict(full_ratio >= 0.8)
  printf "%-34s %7.0f MiB/s %7.0f MiB/s\n", "  hashing speed", mibs(tree_bytes, full_ms), mibs(tree_bytes, sha_ms)
  printf "%-34s %9.0f ms %9.0f ms %8.2f %s (>= 0.8)\n", "download (" parallel " at once) vs aria2c", dl_ms, aria_ms, dl_ratio, verdict(dl_ratio >= 0.8)
  printf "%-34s %7.0f MiB/s %7.0f MiB/s\n", "  transfer speed", mibs(dl_bytes, dl_ms), mibs(aria_bytes, aria_ms)
  printf "%-34s %9.0f ms   read %d B of %d B tree (cache file %d B) %s\n", "quick check, unchanged tree", quick_ms, rchar, tree_bytes, cache_bytes, verdict(quick_ok)
  printf "%-34s %9.0f ms %9.0f ms %8.2f (one file: hashed after the transfer)\n", "download of " huge_mib " MiB vs aria2c", huge_ms, aria_huge_ms, huge_ratio
  printf "%-34s %9.1f MiB  aria2c %.1f MiB %s (<= %d MiB)\n", "peak RSS, " huge_mib " MiB download", rss_mib, aria_rss / 1024, verdict(rss_mib <= rss_limit), rss_limit
  printf "{\"tree_files\":%d,\"tree_bytes\":%d,\"hash_workers\":%d,\"parallel_downloads\":%d,", tree_files, tree_bytes, workers, parallel > out
  printf "\"full_check_ms\":%.1f,\"sha256sum_ms\":%d,\"sha256sum_files\":%d,\"full_check_ratio\":%.3f,", full_ms, sha_ms, sha_lines, full_ratio >> out
  printf "\"download_ms\":%.1f,\"download_bytes\":%d,\"aria2c_ms\":%d,\"aria2c_bytes\":%d,\"download_ratio\":%.3f,", dl_ms, dl_bytes, aria_ms, aria_bytes, dl_ratio >> out
  printf "\"quick_check_ms\":%.1f,\"quick_check_rchar\":%d,\"quick_check_read_bytes\":%d,\"cache_file_bytes\":%d,\"quick_check_reads_no_content\":%s,", quick_ms, rchar, read_bytes, cache_bytes, quick_ok ? "true" : "false" >> out
  printf "\"huge_file_mib\":%d,\"huge_download_ms\":%.1f,\"aria2c_huge_ms\":%d,\"huge_download_ratio\":%.3f,\"huge_peak_rss_kib\":%d,\"aria2c_huge_peak_rss_kib\":%d,\"huge_rss_bounded\":%s}\n", huge_mib, huge_ms, aria_huge_ms, huge_ratio, huge_rss, aria_rss, rss_mib <= rss_limit ? "true" : "false" >> out
}'
cp "$results_dir/patch-bench-$stamp.json" "$results_dir/latest.json"
printf '\nlauncher runs:\n  download   %s\n  full check %s\n  quick      %s\n  huge       %s\nresults: %s\n' \
  "$dl_json" "$full_json" "$quick_json" "$huge_json" "$results_dir/patch-bench-$stamp.json"
