#!/usr/bin/env bash
# Benchmarks the download path of the patch engine against libcurl's own
# parallel mode and against the transfer limit, side by side in one run:
# many small files, a few large ones, one huge file (time and peak memory)
# and the first install of a 100,000-file manifest, all from generated update
# sources served by a private nginx on 127.0.0.1. Then the full check against
# sha256sum and the quick check's reads on the installed small tree.
# See bench/README.md.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)

# Sizes: BENCH_SMALL=1 gives a quick run; every size can also be set alone.
if [ "${BENCH_SMALL:-0}" = 1 ]; then
  def_small=2000 def_large=2 def_large_mib=64 def_huge_mib=512 def_many=10000
else
  def_small=20000 def_large=4 def_large_mib=512 def_huge_mib=4096 def_many=100000
fi
small_files=${BENCH_SMALL_FILES:-$def_small}
small_min_kib=${BENCH_SMALL_MIN_KIB:-1}
small_max_kib=${BENCH_SMALL_MAX_KIB:-64}
large_files=${BENCH_LARGE_FILES:-$def_large}
large_mib=${BENCH_LARGE_MIB:-$def_large_mib}
huge_mib=${BENCH_HUGE_MIB:-$def_huge_mib}
many_files=${BENCH_MANY_FILES:-$def_many}
many_max_kib=${BENCH_MANY_MAX_KIB:-8}
parallel=${BENCH_PARALLEL:-8}
runs=${BENCH_RUNS:-3}
# Every how many small files one is marked compressed (0: none).
compress_every=${BENCH_COMPRESS_EVERY:-4}
# Goals: download speed against curl -Z, peak memory of the huge file
# against curl's.
speed_goal=${BENCH_SPEED_GOAL:-1.2}
rss_goal=${BENCH_RSS_GOAL:-1.2}
results_dir=${BENCH_RESULTS_DIR:-$root/bench/results}
build_dir=${BUILD_DIR:-$root/build}
patch_run=${PATCH_RUN:-$build_dir/bench/patch_run}
make_source=${MAKE_SOURCE:-$build_dir/bench/make_source}
# Another build of patch_run (an earlier commit) run in the same rounds, so
# that a change is measured against what it changes.
baseline=${PATCH_RUN_BASELINE:-}

for tool in nginx curl openssl sha256sum; do
  command -v "$tool" >/dev/null || [ -x "/usr/sbin/$tool" ] || { echo "missing tool: $tool (run scripts/setup)" >&2; exit 1; }
done
[ -x /usr/bin/time ] || { echo "missing tool: GNU time (run scripts/setup)" >&2; exit 1; }
nginx_bin=$(command -v nginx || echo /usr/sbin/nginx)

if [ -z "${PATCH_RUN:-}" ] || [ -z "${MAKE_SOURCE:-}" ]; then
  echo "building patch_run and make_source in $build_dir ..." >&2
  cmake -S "$root" -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  cmake --build "$build_dir" --target patch_run make_source -j 4 >/dev/null
fi
[ -x "$patch_run" ] || { echo "patch_run not found at $patch_run" >&2; exit 1; }
[ -x "$make_source" ] || { echo "make_source not found at $make_source" >&2; exit 1; }
[ -z "$baseline" ] || [ -x "$baseline" ] || { echo "PATCH_RUN_BASELINE not found at $baseline" >&2; exit 1; }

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

# Sources (the huge one is sparse) plus the largest copy made at once.
need_mib=$(( small_files * (small_min_kib + small_max_kib) / 2 / 1024 * 2 + large_files * large_mib * 2 \
  + many_files * (1 + many_max_kib) / 2 / 1024 * 2 + huge_mib + 1024 ))
free_mib=$(df -Pm "$work" | awk 'NR == 2 {print $4}')
if ((free_mib < need_mib)); then
  echo "need about $need_mib MiB free under $(dirname "$work"), have $free_mib MiB" >&2
  exit 1
fi

now_ms() { date +%s%3N; }
log() { printf '[%s] %s\n' "$(date +%T)" "$*" >&2; }
# A value of the flat JSON line that patch_run prints.
field() { sed -n "s/.*\"$2\":\"\{0,1\}\([^,\"}]*\).*/\1/p" <<<"$1"; }
median() { printf '%s\n' "$@" | sort -n | awk '{v[NR] = $1} END {print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2}'; }
# Warm the page cache with a source, so every run reads it from memory.
warm() { find "$1" -type f -print0 | xargs -0 -P "$(nproc)" -n 256 cat >/dev/null; }
# A clean start for each run: no dirty pages of the last one left to write.
settle() { rm -rf "$@"; sync; }

# ---------------------------------------------------------------- the sources
log "generating: $small_files small files, $large_files x $large_mib MiB, one sparse $huge_mib MiB, $many_files tiny files"
"$make_source" --dir "$work/www/small" --files "$small_files" --min-kib "$small_min_kib" --max-kib "$small_max_kib" \
  --compress-every "$compress_every" --seed 1 >/dev/null
"$make_source" --dir "$work/www/large" --large "$large_files" --large-mib "$large_mib" --seed 2 >/dev/null
"$make_source" --dir "$work/www/huge" --sparse-mib "$huge_mib" >/dev/null
"$make_source" --dir "$work/www/many" --files "$many_files" --min-kib 1 --max-kib "$many_max_kib" \
  --compress-every 8 --seed 3 >/dev/null

log "signing the manifests with a fresh Ed25519 key"
openssl genpkey -algorithm ed25519 -out "$work/key.pem" 2>/dev/null
key=$(openssl pkey -in "$work/key.pem" -pubout -outform DER | tail -c 32 | od -An -v -tx1 | tr -d ' \n')
for name in small large huge many; do
  dir=$work/www/$name/game
  openssl pkeyutl -sign -inkey "$work/key.pem" -rawin -in "$dir/manifest.json" -out "$work/sig.bin"
  base64 -w 0 "$work/sig.bin" >"$dir/manifest.sig"
done

# ----------------------------------------------------------------- the server
mkdir -p "$work/tmp" "$work/appdata"
# The file-state cache of the checks, kept from one run to the next.
export LOCALAPPDATA=$work/appdata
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
  keepalive_requests 1000000;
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

# A curl config fetching what the launcher fetches for a source (the ".zst"
# form of compressed entries), into a folder or into /dev/null.
curl_config() {  # source name, output folder or /dev/null
  awk -v base="$base_url/$1/game/" -v out="$2" '{
    u = $0; gsub(/ /, "%20", u)
    printf "url = \"%s%s\"\noutput = \"%s\"\n", base, u, (out == "/dev/null") ? out : out "/" $0
  }' "$work/www/$1/fetch.list"
}

# One run of the launcher's engine: "download_ms peak_kib total_ms cpu_ms".
launcher_run() {  # source name [patch_run binary]
  local out rss_file=$work/rss bin=${2:-$patch_run}
  settle "$work/game"
  if ! out=$(/usr/bin/time -o "$rss_file" -f '%M %U %S' "$bin" --key "$key" --parallel "$parallel" \
    --source "$base_url/$1" --game "$work/game"); then
    echo "patch_run failed on $1" >&2
    exit 1
  fi
  local listed fetched
  listed=$(field "$out" files_listed)
  fetched=$(field "$out" files_to_download)
  [ "$listed" = "$fetched" ] || { echo "launcher fetched $fetched of $listed files of $1" >&2; exit 1; }
  local peak user sys
  read -r peak user sys < <(tail -n 1 "$rss_file")
  printf '%s %s %s %s\n' "$(field "$out" download_ms)" "$peak" "$(field "$out" total_ms)" \
    "$(awk -v u="$user" -v s="$sys" 'BEGIN {printf "%d", (u + s) * 1000}')"
}

# One run of curl -Z: "wall_ms peak_kib cpu_ms".
curl_run() {  # config file, output folder to clear first (or "")
  local t0 rss_file=$work/rss peak user sys wall
  if [ -n "$2" ]; then settle "$2"; else sync; fi
  t0=$(now_ms)
  /usr/bin/time -o "$rss_file" -f '%M %U %S' curl --no-progress-meter --fail -Z --parallel-max "$parallel" \
    --create-dirs -K "$1" || { echo "curl failed on $1" >&2; exit 1; }
  wall=$(($(now_ms) - t0))
  read -r peak user sys < <(tail -n 1 "$rss_file")
  printf '%s %s %s\n' "$wall" "$peak" "$(awk -v u="$user" -v s="$sys" 'BEGIN {printf "%d", (u + s) * 1000}')"
}

declare -A result=()
# Runs the launcher, curl into a folder and curl into /dev/null `runs` times
# each, interleaved, and keeps the medians.
measure() {  # source name
  local name=$1 i l c n b
  local -a l_ms=() l_rss=() l_total=() l_cpu=() c_ms=() c_rss=() c_cpu=() n_ms=() b_ms=() b_rss=() b_cpu=()
  curl_config "$name" "$work/curl-out" >"$work/$name.curl"
  curl_config "$name" /dev/null >"$work/$name.null"
  warm "$work/www/$name"
  local line l_peak l_tot l_c c_peak c_c b_peak b_c
  for ((i = 1; i <= runs; i++)); do
    log "$name: run $i of $runs (launcher, ${baseline:+the baseline, }curl -Z, curl -Z into /dev/null)"
    line=$(launcher_run "$name")
    read -r l l_peak l_tot l_c <<<"$line"
    l_ms+=("$l") l_rss+=("$l_peak") l_total+=("$l_tot") l_cpu+=("$l_c")
    if [ -n "$baseline" ]; then
      line=$(launcher_run "$name" "$baseline")
      read -r b b_peak _ b_c <<<"$line"
      b_ms+=("$b") b_rss+=("$b_peak") b_cpu+=("$b_c")
    fi
    line=$(curl_run "$work/$name.curl" "$work/curl-out")
    read -r c c_peak c_c <<<"$line"
    c_ms+=("$c") c_rss+=("$c_peak") c_cpu+=("$c_c")
    settle "$work/curl-out"
    line=$(curl_run "$work/$name.null" "")
    read -r n _ <<<"$line"
    n_ms+=("$n")
  done
  result[${name}_launcher_ms]=$(median "${l_ms[@]}")
  result[${name}_launcher_total_ms]=$(median "${l_total[@]}")
  result[${name}_launcher_rss_kib]=$(median "${l_rss[@]}")
  result[${name}_launcher_cpu_ms]=$(median "${l_cpu[@]}")
  result[${name}_curl_ms]=$(median "${c_ms[@]}")
  result[${name}_curl_rss_kib]=$(median "${c_rss[@]}")
  result[${name}_curl_cpu_ms]=$(median "${c_cpu[@]}")
  if [ -n "$baseline" ]; then
    result[${name}_baseline_ms]=$(median "${b_ms[@]}")
    result[${name}_baseline_rss_kib]=$(median "${b_rss[@]}")
    result[${name}_baseline_cpu_ms]=$(median "${b_cpu[@]}")
  fi
  result[${name}_null_ms]=$(median "${n_ms[@]}")
  result[${name}_bytes]=$(awk -v d="$work/www/$name/game/" '{print d $0}' "$work/www/$name/fetch.list" |
    tr '\n' '\0' | xargs -0 stat -c %s | awk '{s += $1} END {printf "%d\n", s}')
  result[${name}_files]=$(wc -l <"$work/www/$name/fetch.list")
}

# -------------------------------------------------------------- the downloads
measure small
# The installed small tree stays for the checks below.
mv "$work/game" "$work/game-small"
measure large
settle "$work/game"
measure many
settle "$work/game"
measure huge
log "huge: checking the installed copy"
launcher_run huge >/dev/null
cmp -s "$work/www/huge/game/huge.bin" "$work/game/huge.bin" || { echo "huge file differs after download" >&2; exit 1; }
settle "$work/game"
rm -rf "$work/www/large" "$work/www/huge"

# The driver with nothing to download: the memory any run starts from.
"$make_source" --dir "$work/www/empty" >/dev/null
settle "$work/game"
/usr/bin/time -o "$work/rss" -f '%M' "$patch_run" --source "$base_url/empty" --game "$work/game" >/dev/null
idle_rss=$(tail -n 1 "$work/rss")
/usr/bin/time -o "$work/rss" -f '%M' curl -s -o /dev/null "$base_url/empty/game/manifest.json"
curl_idle_rss=$(tail -n 1 "$work/rss")

# ---------------------------------------------------- full check vs sha256sum
log "full check: launcher vs sha256sum on the installed small tree (warm page cache)"
game=$work/game-small
warm "$game"
full_json=$("$patch_run" --key "$key" --parallel "$parallel" --source "$base_url/small" --game "$game" --full)
full_ms=$(field "$full_json" check_ms)
workers=$(field "$full_json" hash_workers)
[ "$(field "$full_json" files_to_download)" = 0 ] || { echo "full check found files to download" >&2; exit 1; }
mapfile -t small_paths < <(sed 's/\.zst$//' "$work/www/small/fetch.list")
batch=$(( ${#small_paths[@]} / (workers * 8) ))
((batch < 1)) && batch=1
((batch > 64)) && batch=64
t0=$(now_ms)
printf '%s\0' "${small_paths[@]/#/$game/}" | xargs -0 -P "$workers" -n "$batch" sha256sum >"$work/sha256sum.out"
sha_ms=$(($(now_ms) - t0))

log "quick check: unchanged tree, cache filled by the full check"
quick_json=$("$patch_run" --key "$key" --parallel "$parallel" --source "$base_url/small" --game "$game")
quick_ms=$(field "$quick_json" check_ms)
quick_rchar=$(field "$quick_json" check_rchar)
[ "$(field "$quick_json" files_to_download)" = 0 ] || { echo "quick check found files to download" >&2; exit 1; }

# ---------------------------------------------------------------- the report
mkdir -p "$results_dir"
stamp=$(date +%Y%m%d-%H%M%S)
out=$results_dir/patch-bench-$stamp.json
{
  printf '{"parallel":%d,"runs":%d,"idle_rss_kib":%d,"curl_idle_rss_kib":%d' "$parallel" "$runs" "$idle_rss" "$curl_idle_rss"
  for k in "${!result[@]}"; do printf ',"%s":%s' "$k" "${result[$k]}"; done
  printf ',"full_check_ms":%s,"sha256sum_ms":%s,"hash_workers":%s,"quick_check_ms":%s,"quick_check_rchar":%s}\n' \
    "$full_ms" "$sha_ms" "$workers" "$quick_ms" "$quick_rchar"
} >"$out"
cp "$out" "$results_dir/latest.json"

report() {  # label, name, whether the speed goal applies (1 or 0)
  local n=$2
  awk -v label="$1" -v l="${result[${n}_launcher_ms]}" -v c="${result[${n}_curl_ms]}" -v z="${result[${n}_null_ms]}" \
    -v b="${result[${n}_bytes]}" -v goal="$speed_goal" -v judged="$3" '
  BEGIN {
    ratio = l > 0 ? c / l : 0
    limit = l > 0 ? z / l : 0
    verdict = !judged ? "-     " : ratio >= goal ? "ok    " : "MISSED"
    speed = l > 0 ? b / 1048576 / (l / 1000) : 0
    printf "%-30s %9.0f ms %9.0f ms %9.0f ms %7.2f %s %7.2f %7.0f MiB/s\n", label, l, c, z, ratio, verdict, limit, speed
  }'
}
printf '\nmedians of %d runs, %d downloads at once; ratio = curl -Z time / launcher time (above 1: launcher faster),\n' "$runs" "$parallel"
printf 'of limit = curl -Z into /dev/null time / launcher time; goal for the ratio: >= %s\n\n' "$speed_goal"
printf '%-30s %12s %12s %12s %7s %-6s %7s %13s\n' "download" "launcher" "curl -Z" "/dev/null" "ratio" "goal" "of lim." "launcher"
report "$small_files small files" small 1
report "$large_files x $large_mib MiB" large 1
report "1 x $huge_mib MiB" huge 0
report "$many_files tiny files" many 0

# Processor time moves far less with the machine's load than wall time.
cpu_report() {  # label, name
  local n=$2
  awk -v label="$1" -v l="${result[${n}_launcher_cpu_ms]}" -v c="${result[${n}_curl_cpu_ms]}" '
  BEGIN { printf "%-30s %9.0f ms %9.0f ms %7.2f\n", label, l, c, (l > 0 ? c / l : 0) }'
}
printf '\nprocessor time (user and system of the whole process); ratio = curl / launcher\n'
printf '%-30s %12s %12s %7s\n' "download" "launcher" "curl -Z" "ratio"
cpu_report "$small_files small files" small
cpu_report "$large_files x $large_mib MiB" large
cpu_report "1 x $huge_mib MiB" huge
cpu_report "$many_files tiny files" many

if [ -n "$baseline" ]; then
  base_report() {  # label, name
    local n=$2
    awk -v label="$1" -v l="${result[${n}_launcher_ms]}" -v b="${result[${n}_baseline_ms]}" \
      -v lc="${result[${n}_launcher_cpu_ms]}" -v bc="${result[${n}_baseline_cpu_ms]}" \
      -v lr="${result[${n}_launcher_rss_kib]}" -v br="${result[${n}_baseline_rss_kib]}" '
    BEGIN {
      printf "%-30s %9.0f ms %9.0f ms %7.2f %9.0f ms %9.0f ms %6.1f %6.1f MiB\n", label, b, l, (l > 0 ? b / l : 0), bc,
        lc, br / 1024, lr / 1024
    }'
  }
  printf '\nagainst the baseline build (%s); speed-up = baseline time / this build'"'"'s time\n' "$baseline"
  printf '%-30s %12s %12s %7s %12s %12s %13s\n' "download" "baseline" "this build" "speedup" "base cpu" "this cpu" \
    "peak memory"
  base_report "$small_files small files" small
  base_report "$large_files x $large_mib MiB" large
  base_report "1 x $huge_mib MiB" huge
  base_report "$many_files tiny files" many
fi
awk -v l="${result[huge_launcher_rss_kib]}" -v c="${result[huge_curl_rss_kib]}" -v idle="$idle_rss" -v cidle="$curl_idle_rss" \
  -v goal="$rss_goal" -v mib="$huge_mib" -v total="${result[many_launcher_total_ms]}" -v files="$many_files" '
BEGIN {
  ratio = c > 0 ? l / c : 0
  verdict = ratio <= goal ? "ok" : "MISSED"
  printf "\npeak memory, %d MiB file: launcher %.1f MiB, curl %.1f MiB, ratio %.2f %s (<= %s)\n", mib, l / 1024, c / 1024,
    ratio, verdict, goal
  printf "  with nothing to download: launcher %.1f MiB, curl %.1f MiB (the download adds %.1f MiB)\n", idle / 1024,
    cidle / 1024, (l - idle) / 1024
  printf "first install of %d files: %.1f s (fetch, check and download)\n", files, total / 1000
}'
awk -v f="$full_ms" -v s="$sha_ms" -v w="$workers" -v q="$quick_ms" -v r="$quick_rchar" '
BEGIN {
  ratio = f > 0 ? s / f : 0
  printf "full check (%d workers) %.0f ms, sha256sum %.0f ms, ratio %.2f; quick check %.0f ms reading %d B\n", w, f, s,
    ratio, q, r
}'
printf 'results: %s\n' "$out"
