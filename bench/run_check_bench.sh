#!/usr/bin/env bash
# Benchmarks the local file check against the limits of this machine, in one
# run: the quick check of an unchanged tree of many files against reading
# their metadata with find, the doubling of that tree, peak memory, and the
# full check against the hashing limit, openssl dgst and sha256sum. Every
# figure is the median of three runs. See bench/README.md.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)

if [ "${BENCH_SMALL:-0}" = 1 ]; then
  def_tree=10000 def_large=2 def_large_mib=64 def_small=2000
else
  def_tree=100000 def_large=4 def_large_mib=512 def_small=20000
fi
tree_files=${BENCH_TREE_FILES:-$def_tree}
large_files=${BENCH_LARGE_FILES:-$def_large}
large_mib=${BENCH_LARGE_MIB:-$def_large_mib}
small_files=${BENCH_SMALL_FILES:-$def_small}
small_min_kib=${BENCH_SMALL_MIN_KIB:-1}
small_max_kib=${BENCH_SMALL_MAX_KIB:-64}
runs=${BENCH_RUNS:-3}
rss_limit_mib=${BENCH_RSS_LIMIT_MIB:-96}
quick_limit_ms=${BENCH_QUICK_LIMIT_MS:-3000}
results_dir=${BENCH_RESULTS_DIR:-$root/bench/results}
build_dir=${BUILD_DIR:-$root/build}
check_run=${CHECK_RUN:-$build_dir/bench/check_run}
jobs=$(nproc)

for tool in openssl sha256sum find awk /usr/bin/time; do
  command -v "$tool" >/dev/null || { echo "missing tool: $tool (run scripts/setup)" >&2; exit 1; }
done
if [ -z "${CHECK_RUN:-}" ]; then
  echo "building check_run in $build_dir ..." >&2
  cmake -S "$root" -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  cmake --build "$build_dir" --target check_run -j "$jobs" >/dev/null
fi
[ -x "$check_run" ] || { echo "check_run not found at $check_run" >&2; exit 1; }

work=$(mktemp -d "${TMPDIR:-/tmp}/check-bench.XXXXXX")
cleanup() { if [ "${BENCH_KEEP:-0}" = 1 ]; then echo "kept $work" >&2; else rm -rf "$work"; fi; }
trap cleanup EXIT

log() { printf '[%s] %s\n' "$(date +%T)" "$*" >&2; }
now_ns() { date +%s%N; }
# A value of the flat JSON line that check_run prints.
field() { sed -n "s/.*\"$2\":\"\{0,1\}\([^,\"}]*\).*/\1/p" <<<"$1"; }
median() { printf '%s\n' "$@" | sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
# Wall time and processor time (user and system, children included) of a
# command in milliseconds, "WALL CPU"; its output dropped.
time_ms() {
  /usr/bin/time -f '%e %U %S' -o "$work/time.out" "$@" >/dev/null
  awk '{ printf "%d %d\n", $1 * 1000, ($2 + $3) * 1000 }' "$work/time.out"
}
wall_of() { echo "${1% *}"; }
cpu_of() { echo "${1#* }"; }
warm() { find "$1" -type f -print0 | xargs -0 -P "$jobs" -n 256 cat >/dev/null; }

# A manifest ($3) for every file under $1/$2, paths relative to $1.
write_manifest() {
  local game=$1 under=$2 manifest=$3
  (cd "$game" && find "$under" -type f -printf '%p %s\n' | LC_ALL=C sort) >"$work/sizes"
  (cd "$game" && find "$under" -type f -print0 | xargs -0 -P "$jobs" -n 512 sha256sum) |
    awk '{ print $2, $1 }' | LC_ALL=C sort >"$work/sums"
  LC_ALL=C join "$work/sizes" "$work/sums" |
    awk 'BEGIN { printf "{\"version\":\"bench\",\"base_url\":\"\",\"files\":[" }
         { printf "%s{\"path\":\"%s\",\"size\":%s,\"sha256\":\"%s\"}", (NR > 1 ? "," : ""), $1, $2, $3 }
         END { print "]}" }' >"$manifest"
}

# check_run on a tree with its own cache folder; prints the JSON line.
check() {  # cache folder, manifest, game, then check_run options
  local appdata=$1 manifest=$2 game=$3
  shift 3
  LOCALAPPDATA=$appdata "$check_run" --manifest "$manifest" --game "$game" ${BENCH_PROCESSORS:+--processors "$BENCH_PROCESSORS"} "$@" || {
    echo "check_run --manifest $manifest --game $game $* failed" >&2
    exit 1
  }
}

# Median check time, processor time and peak memory of `runs` checks; sets
# $ms, $cpu and $rss_kib. Before each run, `prepare` (a command, may be :)
# sets the cache file up.
measure_check() {  # prepare, then check arguments
  local prepare=$1 out times=() cpus=() rss=() manifest_rss=()
  shift
  for ((r = 0; r < runs; r++)); do
    $prepare
    out=$(check "$@")
    [ "$(field "$out" files_to_download)" = 0 ] || { echo "the check listed files on an unchanged tree: $out" >&2; exit 1; }
    times+=("$(field "$out" check_ms)")
    cpus+=("$(field "$out" check_cpu_ms)")
    rss+=("$(field "$out" peak_rss_kib)")
    manifest_rss+=("$(field "$out" manifest_peak_rss_kib)")
  done
  manifest_rss_kib=$(median "${manifest_rss[@]}")
  ms=$(median "${times[@]}")
  cpu=$(median "${cpus[@]}")
  rss_kib=$(median "${rss[@]}")
  workers=$(field "$out" hash_workers)
}

# Medians of `runs` timings of a command; sets $peer_ms and $peer_cpu.
measure_peer() {
  local t walls=() cpus=()
  for ((r = 0; r < runs; r++)); do
    t=$(time_ms "$@")
    walls+=("$(wall_of "$t")")
    cpus+=("$(cpu_of "$t")")
  done
  peer_ms=$(median "${walls[@]}")
  peer_cpu=$(median "${cpus[@]}")
}

# ------------------------------------------------------------ many files
log "generating $((2 * tree_files)) small files (two halves of $tree_files)"
tree=$work/tree
for half in a b; do
  awk -v root="$tree/$half" -v n="$tree_files" 'BEGIN {
    for (d = 0; d * 200 < n; d++) dirs = dirs " " sprintf("%s/d%04d", root, d)
    system("mkdir -p" dirs)
    for (i = 0; i < n; i++) {
      f = sprintf("%s/d%04d/f%06d.bin", root, int(i / 200), i)
      printf "file %d of the bench tree\n", i > f
      close(f)
    }
  }'
done
log "writing the manifests"
write_manifest "$tree" a "$work/manifest-a.json"
write_manifest "$tree" "." "$work/manifest-ab.json"
sed -i 's/"path":"\.\//"path":"/g' "$work/manifest-ab.json"

log "metadata limit: find -printf '%s %T@' over $tree_files and $((2 * tree_files)) files"
find "$tree" -type f >/dev/null
measure_peer find "$tree/a" -type f -printf '%s %T@\n'
find_a_ms=$peer_ms find_a_cpu=$peer_cpu
measure_peer find "$tree" -type f -printf '%s %T@\n'
find_ab_ms=$peer_ms find_ab_cpu=$peer_cpu

log "quick check of $tree_files unchanged files (the first run fills the cache)"
check "$work/appdata-a" "$work/manifest-a.json" "$tree" >/dev/null
measure_check : "$work/appdata-a" "$work/manifest-a.json" "$tree"
quick_a_ms=$ms quick_a_cpu=$cpu quick_a_rss=$rss_kib quick_a_manifest_rss=$manifest_rss_kib
log "quick check of $((2 * tree_files)) unchanged files"
check "$work/appdata-ab" "$work/manifest-ab.json" "$tree" >/dev/null
measure_check : "$work/appdata-ab" "$work/manifest-ab.json" "$tree"
quick_ab_ms=$ms quick_ab_cpu=$cpu quick_ab_rss=$rss_kib
log "full check of $tree_files files (memory)"
measure_check : "$work/appdata-a" "$work/manifest-a.json" "$tree" --full
full_tree_ms=$ms full_tree_rss=$rss_kib
rm -rf "$tree" "$work"/appdata-a* "$work"/manifest-a*

# ------------------------------------------------------------ hashing
# One core's SHA-256 speed over 64 KiB blocks, the size the launcher reads.
sha_core_bps=$(openssl speed -evp sha256 -bytes 65536 -seconds 2 2>/dev/null |
  awk '$1 == "sha256" { v = $NF; sub(/k$/, "", v); print v * 1000 }')

# Endless bytes that do not compress (AES-CTR of zeros).
random_stream() { openssl enc -aes-128-ctr -nosalt -K 000102030405060708090a0b0c0d0e0f -iv "$1" -in /dev/zero 2>/dev/null || true; }

log "generating $large_files x $large_mib MiB and $small_files files of $small_min_kib-$small_max_kib KiB"
large=$work/large
mkdir -p "$large/big"
for ((i = 0; i < large_files; i++)); do
  random_stream "$(printf '%032x' $((i + 1)))" | head -c $((large_mib * 1048576)) >"$large/big/large_$i.pak"
done
small=$work/small
RANDOM=7
{
  for ((i = 0; i < small_files; i++)); do
    ((i % 200 == 0)) && mkdir -p "$small/s/d$((i / 200))"
    head -c $(((small_min_kib + RANDOM % (small_max_kib - small_min_kib + 1)) * 1024 - RANDOM % 512)) \
      >"$small/s/d$((i / 200))/f$i.bin"
  done
} < <(random_stream ff)
write_manifest "$large" big "$work/manifest-large.json"
write_manifest "$small" s "$work/manifest-small.json"
large_bytes=$(find "$large" -type f -printf '%s\n' | awk '{ s += $1 } END { print s }')
small_bytes=$(find "$small" -type f -printf '%s\n' | awk '{ s += $1 } END { print s }')

# The references hash the same files with the launcher's number of workers,
# in batches small enough that every worker gets several.
reference() {  # tool, tree, files, workers
  local tool=$1 dir=$2 count=$3 w=$4 batch
  batch=$((count / (w * 8)))
  ((batch < 1)) && batch=1
  ((batch > 64)) && batch=64
  find "$dir" -type f >"$work/list"
  # shellcheck disable=SC2086 # the tool's words are meant to split
  echo xargs -d '\n' -a "$work/list" -P "$w" -n "$batch" $tool
}

no_cache() { rm -rf "$work/appdata-h"; }

declare -A full_ms=() full_cpu=() openssl_ms=() openssl_cpu=() sha256sum_ms=() sha256sum_cpu=() hash_bytes=() hash_workers=()
for set in large small; do
  dir=$work/$set
  count=$([ $set = large ] && echo "$large_files" || echo "$small_files")
  hash_bytes[$set]=$([ $set = large ] && echo "$large_bytes" || echo "$small_bytes")
  warm "$dir"
  log "full check of the $set files, with the cache file and without it"
  no_cache
  check "$work/appdata-h" "$work/manifest-$set.json" "$dir" --full >/dev/null
  measure_check : "$work/appdata-h" "$work/manifest-$set.json" "$dir" --full
  full_ms[$set-cache]=$ms full_cpu[$set-cache]=$cpu
  measure_check no_cache "$work/appdata-h" "$work/manifest-$set.json" "$dir" --full
  full_ms[$set-nocache]=$ms full_cpu[$set-nocache]=$cpu
  hash_workers[$set]=$workers
  log "openssl dgst and sha256sum on the $set files with $workers at once"
  # shellcheck disable=SC2046 # the command's words are meant to split
  measure_peer $(reference "openssl dgst -sha256 -r" "$dir" "$count" "$workers")
  openssl_ms[$set]=$peer_ms openssl_cpu[$set]=$peer_cpu
  # shellcheck disable=SC2046
  measure_peer $(reference sha256sum "$dir" "$count" "$workers")
  sha256sum_ms[$set]=$peer_ms sha256sum_cpu[$set]=$peer_cpu
done

# ------------------------------------------------------------ report
mkdir -p "$results_dir"
stamp=$(date +%Y%m%d-%H%M%S)
out=$results_dir/check-bench-$stamp.json
awk -v n="$tree_files" -v runs="$runs" -v out="$out" -v rss_limit="$rss_limit_mib" -v quick_limit="$quick_limit_ms" \
  -v find_a="$find_a_ms" -v find_a_cpu="$find_a_cpu" -v find_ab="$find_ab_ms" -v find_ab_cpu="$find_ab_cpu" \
  -v quick_a="$quick_a_ms" -v quick_a_cpu="$quick_a_cpu" -v quick_a_rss="$quick_a_rss" -v manifest_rss="$quick_a_manifest_rss" \
  -v quick_ab="$quick_ab_ms" -v quick_ab_cpu="$quick_ab_cpu" -v quick_ab_rss="$quick_ab_rss" \
  -v full_tree="$full_tree_ms" -v full_tree_rss="$full_tree_rss" -v core_bps="$sha_core_bps" \
  -v large_desc="$large_files x $large_mib MiB" -v large_bytes="${hash_bytes[large]}" -v large_w="${hash_workers[large]}" \
  -v lc="${full_ms[large-cache]}" -v lc_cpu="${full_cpu[large-cache]}" -v ln="${full_ms[large-nocache]}" -v ln_cpu="${full_cpu[large-nocache]}" \
  -v lo="${openssl_ms[large]}" -v lo_cpu="${openssl_cpu[large]}" -v ls="${sha256sum_ms[large]}" -v ls_cpu="${sha256sum_cpu[large]}" \
  -v small_desc="$small_files x $small_min_kib-$small_max_kib KiB" -v small_bytes="${hash_bytes[small]}" -v small_w="${hash_workers[small]}" \
  -v sc="${full_ms[small-cache]}" -v sc_cpu="${full_cpu[small-cache]}" -v sn="${full_ms[small-nocache]}" -v sn_cpu="${full_cpu[small-nocache]}" \
  -v so="${openssl_ms[small]}" -v so_cpu="${openssl_cpu[small]}" -v ss="${sha256sum_ms[small]}" -v ss_cpu="${sha256sum_cpu[small]}" '
function verdict(ok) { return ok ? "ok" : "MISSED" }
function ratio(peer, own) { return own > 0 ? peer / own : 0 }
function row(name, own, peer, goal, unit,   r) {
  r = ratio(peer, own)
  printf "%-46s %9.0f %s %9.0f %s %7.2f  %s %s\n", name, own, unit, peer, unit, r, goal == "" ? "" : ">= " goal,
    goal == "" ? "" : verdict(r >= goal)
}
function both(name, own, own_cpu, peer, peer_cpu, goal) {
  row(name, own, peer, goal, "ms")
  row("  in processor time", own_cpu, peer_cpu, goal, "ms")
}
BEGIN {
  printf "\nmedian of %d runs; ratio = peer / launcher (above 1: the launcher is faster). Wall time moves with\n", runs
  printf "the machine'"'"'s load; processor time (user + system) is what the work itself costs.\n"
  printf "%-46s %12s %12s %7s  %s\n", "measure", "launcher", "peer", "ratio", "goal"
  both("quick check " n " files vs find -printf", quick_a, quick_a_cpu, find_a, find_a_cpu, 0.25)
  printf "%-46s %9.0f ms %29s %s\n", "quick check " n " files, wall time", quick_a, "< " quick_limit " ms", verdict(quick_a < quick_limit)
  both("quick check " 2 * n " files vs find -printf", quick_ab, quick_ab_cpu, find_ab, find_ab_cpu, 0.25)
  grow = ratio(quick_ab, quick_a); grow_cpu = ratio(quick_ab_cpu, quick_a_cpu)
  printf "%-46s %9.2f x (processor time %.2f x) <= 2 %s\n", "doubling the files: the time grows", grow, grow_cpu, verdict(grow <= 2.0 || grow_cpu <= 2.0)
  printf "%-46s %9.1f MiB %27s %s\n", "peak memory, quick check of " n, quick_a_rss / 1024, "< " rss_limit " MiB", verdict(quick_a_rss / 1024 < rss_limit)
  printf "%-46s %9.1f MiB\n", "  of which reading the manifest", manifest_rss / 1024
  printf "%-46s %9.1f MiB %27s %s\n", "peak memory, full check of " n, full_tree_rss / 1024, "< " rss_limit " MiB", verdict(full_tree_rss / 1024 < rss_limit)
  printf "%-46s %9.1f MiB\n", "peak memory, quick check of " 2 * n, quick_ab_rss / 1024
  printf "%-46s %9.0f ms\n", "full check of " n " files", full_tree
  printf "one core hashes %.0f MiB/s (openssl speed, 64 KiB blocks): the limit is workers x that speed,\n", core_bps / 1048576
  printf "or in processor time the bytes at that speed\n"
  lw = large_bytes / (large_w * core_bps) * 1000; lcpu = large_bytes / core_bps * 1000
  sw = small_bytes / (small_w * core_bps) * 1000; scpu = small_bytes / core_bps * 1000
  both("full " large_desc ", cache file, vs limit", lc, lc_cpu, lw, lcpu, 0.9)
  both("full " large_desc ", no cache file, vs limit", ln, ln_cpu, lw, lcpu, 0.9)
  both("  vs openssl dgst (" large_w " at once)", lc, lc_cpu, lo, lo_cpu, "")
  both("  vs sha256sum (" large_w " at once)", lc, lc_cpu, ls, ls_cpu, "")
  both("full " small_desc ", cache file, vs limit", sc, sc_cpu, sw, scpu, 0.5)
  both("full " small_desc ", no cache file, vs limit", sn, sn_cpu, sw, scpu, 0.5)
  both("  vs openssl dgst (" small_w " at once)", sc, sc_cpu, so, so_cpu, "")
  both("  vs sha256sum (" small_w " at once)", sc, sc_cpu, ss, ss_cpu, "")
  printf "{\"tree_files\":%d,\"find_ms\":%d,\"find_cpu_ms\":%d,\"quick_ms\":%.1f,\"quick_cpu_ms\":%.1f,\"quick_rss_kib\":%d,\"manifest_rss_kib\":%d,", n, find_a, find_a_cpu, quick_a, quick_a_cpu, quick_a_rss, manifest_rss > out
  printf "\"find_double_ms\":%d,\"find_double_cpu_ms\":%d,\"quick_double_ms\":%.1f,\"quick_double_cpu_ms\":%.1f,\"quick_double_rss_kib\":%d,", find_ab, find_ab_cpu, quick_ab, quick_ab_cpu, quick_ab_rss >> out
  printf "\"full_tree_ms\":%.1f,\"full_tree_rss_kib\":%d,\"sha256_core_bytes_per_s\":%d,", full_tree, full_tree_rss, core_bps >> out
  printf "\"large\":{\"workers\":%d,\"bytes\":%d,\"limit_ms\":%.1f,\"limit_cpu_ms\":%.1f,\"cache_ms\":%.1f,\"cache_cpu_ms\":%.1f,\"no_cache_ms\":%.1f,\"no_cache_cpu_ms\":%.1f,\"openssl_ms\":%d,\"openssl_cpu_ms\":%d,\"sha256sum_ms\":%d,\"sha256sum_cpu_ms\":%d},", large_w, large_bytes, lw, lcpu, lc, lc_cpu, ln, ln_cpu, lo, lo_cpu, ls, ls_cpu >> out
  printf "\"small\":{\"workers\":%d,\"bytes\":%d,\"limit_ms\":%.1f,\"limit_cpu_ms\":%.1f,\"cache_ms\":%.1f,\"cache_cpu_ms\":%.1f,\"no_cache_ms\":%.1f,\"no_cache_cpu_ms\":%.1f,\"openssl_ms\":%d,\"openssl_cpu_ms\":%d,\"sha256sum_ms\":%d,\"sha256sum_cpu_ms\":%d}}\n", small_w, small_bytes, sw, scpu, sc, sc_cpu, sn, sn_cpu, so, so_cpu, ss, ss_cpu >> out
}'
cp "$out" "$results_dir/check-latest.json"
printf 'results: %s\n' "$out"
