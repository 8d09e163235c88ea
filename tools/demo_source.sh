#!/usr/bin/env bash
# The demo's update source, made on the spot and served by nginx on loopback.
#
#   tools/demo_source.sh prepare DIR [--launcher-build FILE]
#       Makes DIR: a demo signing key, a few dozen game files (blanks and
#       Cyrillic letters in names, ".zst" forms for some, the stand-in client
#       "system/qx.exe"), the signed manifest and "updater/version.json"
#       offering launcher build 1.0.17 (FILE, the second demo launcher build;
#       a stand-in script until that build exists).
#   tools/demo_source.sh offer DIR FILE
#       Offers FILE as launcher build 1.0.17 in a prepared DIR (for a build
#       made after `start`, from the bundle that names the port).
#   tools/demo_source.sh start DIR
#       Chooses a free loopback port and writes what names it: the demo
#       bundle of the running build 1.0.16 (DIR/demo_bundle.toml) and of the
#       offered build (DIR/demo_bundle_offered.toml), the launcher's
#       config.toml (DIR/run/), news and changelog in two languages, the
#       featured-servers answers with countdowns from now, the nginx
#       configuration; starts nginx and waits until it answers. DIR/demo.env
#       then holds the addresses and the two versions.
#   tools/demo_source.sh check DIR
#       Asks nginx for every published address and verifies the source with
#       launcher-publish; with DEMO_PATCH_RUN set (bench/patch_run) also runs
#       the real patch engine against it into a fresh game folder.
#   tools/demo_source.sh stop DIR
#   tools/demo_source.sh serve [DIR]
#       prepare + start, prints the addresses, serves until interrupted, then
#       stops nginx (and removes DIR when it made a temporary one).
#   tools/demo_source.sh selftest
#       prepare + start + check + stop in a temporary folder.
#
# DEMO_PUBLISH: the launcher-publish binary (default build/tools/launcher-publish,
# built when missing). DEMO_RATE: nginx's per-connection rate limit on the
# game files, so a person can watch the per-file progress (default 1m; 0 for
# none).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)

publish=${DEMO_PUBLISH:-$root/${BUILD_DIR:-build}/tools/launcher-publish}
rate=${DEMO_RATE:-1m}
nginx_bin=${DEMO_NGINX:-/usr/sbin/nginx}
# The bundle's own version and the build that the source offers.
running_version=1.0.16
offered_version=1.0.17

die() { echo "demo_source: $*" >&2; exit 1; }

ensure_publish() {
  if [ ! -x "$publish" ]; then
    [ -z "${DEMO_PUBLISH:-}" ] || die "$publish is not there"
    echo "== building launcher-publish"
    cmake -S "$root" -B "$root/${BUILD_DIR:-build}" -G Ninja >/dev/null
    cmake --build "$root/${BUILD_DIR:-build}" --target launcher-publish >/dev/null
  fi
}

# Deterministic bytes: pseudo-random (incompressible) or repeated text.
# (The writers end early on a closed pipe; that is how head stops them.)
random_bytes() { { openssl enc -aes-128-ctr -nosalt -pbkdf2 -pass "pass:$2" </dev/zero 2>/dev/null || true; } | head -c "$1"; }
text_bytes() { { yes "$2" || true; } | head -c "$1"; }
mixed_bytes() { { random_bytes "$(($1 * 3 / 4))" "$2" | base64 -w 96 || true; } | head -c "$1"; }

put() {  # put FILE KIND SIZE SEED
  local file=$1
  mkdir -p "$(dirname "$file")"
  case $2 in
    random) random_bytes "$3" "$4" >"$file" ;;
    text) text_bytes "$3" "$4" >"$file" ;;
    mixed) mixed_bytes "$3" "$4" >"$file" ;;
  esac
}

make_release() {
  local game=$1
  mkdir -p "$game/system"
  cat >"$game/system/qx.exe" <<'EOF'
#!/bin/sh
# Stand-in game client of the demo: leaves a mark that the launcher started it.
marker="${PWD}/qx_started.txt"
{ date -u +%Y-%m-%dT%H:%M:%SZ; echo "folder: $PWD"; echo "arguments: $*"; } >"$marker"
echo "demo game client started ($marker)"
if [ -n "${DISPLAY:-}" ] && command -v xmessage >/dev/null 2>&1; then
  xmessage -center -timeout 5 "Demo game client started" &
fi
EOF
  chmod +x "$game/system/qx.exe"
  printf '[Графика]\nразрешение = 1920x1080\n[Звук]\nгромкость = 80\n' >"$game/system/Настройки игры.ini"
  printf 'Dovrik demo\n\nThese files were made for the demo of the launcher.\n' >"$game/readme.txt"
  printf 'Демонстрационная версия.\nФайлы созданы для показа лаунчера.\n' >"$game/Прочти меня.txt"
  : >"$game/empty.dat"
  local i
  for i in 1 2 3 4 5 6; do put "$game/data/maps/map 0$i.pak" mixed $((i * 384 * 1024)) "map$i"; done
  for i in 1 2 3 4 5; do put "$game/data/Текстуры/камень $i.tex" text $((i * 200 * 1024 + 7)) "текстура $i камень"; done
  for i in 1 2 3; do put "$game/data/sounds/music track $i.ogg" random $((i * 700 * 1024 + 13)) "music$i"; done
  for i in 1 2 3 4 5 6; do put "$game/data/scripts/quest_$i.lua" text $((i * 3000 + 11)) "quest($i) -- задание"; done
  for i in 1 2 3 4 5 6; do put "$game/data/ui/icon $i.png" random $((i * 5000 + 300)) "icon$i"; done
  put "$game/bin/game core.dll" random $((1536 * 1024)) core
  put "$game/bin/physics.dll" random $((640 * 1024)) physics
  put "$game/bin/небо.dat" mixed 90000 sky
  mkdir -p "$game/lang/ru" "$game/lang/en"
  text_bytes 20000 "привет = Привет, игрок" >"$game/lang/ru/strings.txt"
  text_bytes 20000 "hello = Hello, player" >"$game/lang/en/strings.txt"
}

prepare() {
  local dir=$1 launcher_build=${2:-}
  ensure_publish
  mkdir -p "$dir"
  dir=$(cd "$dir" && pwd)
  rm -rf "$dir/release" "$dir/updates" "$dir/keys"
  "$publish" keygen "$dir/keys/demo.pem" --public "$dir/keys/demo.pub" >/dev/null
  make_release "$dir/release"
  "$publish" manifest "$dir/release" "$dir/updates" --version 1.0.0-demo --key "$dir/keys/demo.pem" --quiet \
    --compress 'data/maps/*' --compress 'data/Текстуры/*' --compress 'data/scripts/*' --compress '*.txt' \
    --compress 'empty.dat'

  # The second launcher build goes here; until it exists a stand-in is offered.
  if [ -z "$launcher_build" ]; then
    launcher_build="$dir/launcher-$offered_version.stand-in"
    printf '#!/bin/sh\necho "stand-in for demo launcher build %s"\n' "$offered_version" >"$launcher_build"
    chmod +x "$launcher_build"
  fi
  offer "$dir" "$launcher_build"
  echo "== demo source prepared in $dir ($(find "$dir/release" -type f | wc -l) game files)"
}

# "updater/version.json" offering FILE as the newer launcher build.
offer() {
  local dir=$1 launcher_build=$2
  [ -f "$launcher_build" ] || die "no launcher build at $launcher_build"
  ensure_publish
  "$publish" updater "$dir/updates" --version "$offered_version" --exe "$launcher_build" \
    --changelog "$(printf 'Лаунчер %s: быстрее проверка файлов.\nLauncher %s: faster file checks.' \
      "$offered_version" "$offered_version")" >/dev/null
}

port_in_use() { (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }

# Files that name the address: written on every start, for the port chosen.
write_addressed_files() {
  local dir=$1 port=$2
  local base="http://127.0.0.1:$port" key
  key=$(cat "$dir/keys/demo.pub")
  local updates="$base/updates" site="$base/site"

  cat >"$dir/demo_bundle.toml" <<EOF
updater_version = "$running_version"
project_name = "Dovrik Demo"
site_url = "$site"
home_hero_servers_url = "$site/api/home-hero-servers"
update_server_url = "$updates"
mirrors = []
manifest_public_key = "$key"
news_feed_url = "$updates/updater/news.json"
changelog_feed_url = "$updates/updater/changelog.json"
background_image_url = ""
window_width = 1200
window_height = 750

[[update_mirrors]]
name = "Demo nginx"
url = "$updates"
[[update_mirrors]]
name = "Demo folder"
url = '$dir/updates'

[links]
account = "$site/ru/login"
register = "$site/ru/register"
forum = "$site/forum/index.php"
support = "$site/support"
donate = "$site/ru/donate"
telegram = "$site/telegram"
discord = "$site/discord"
EOF
  # The offered build differs from the running one in its version alone.
  sed "s/^updater_version = .*/updater_version = \"$offered_version\"/" "$dir/demo_bundle.toml" \
    >"$dir/demo_bundle_offered.toml"

  mkdir -p "$dir/run"
  cat >"$dir/run/config.toml" <<EOF
[updater]
version = "$running_version"

[server]
update_server_url = "$updates"
mirrors = []
manifest_public_key = "$key"

[game]
game_path = '$dir/game'
check_on_start = false
auto_start_game = false
game_exe = "system/qx.exe"

[network]
proxy = ""
connect_timeout_sec = 10
read_timeout_sec = 30
max_parallel_downloads = 4
dns_override = ""
EOF

  local when_soon when_later bonus today
  when_soon=$(date -u -d '+2 hours 15 minutes' +%Y-%m-%dT%H:%M:%SZ)
  when_later=$(date -u -d '+3 days 4 hours' +%Y-%m-%dT%H:%M:%SZ)
  bonus=$(date -u -d '-10 days' +%Y-%m-%dT%H:%M:%SZ)
  today=$(date -u +%Y-%m-%d)

  cat >"$dir/updates/updater/news.json" <<EOF
{
  "news": {
    "ru": [
      {"id": "demo-1", "date": "$today", "title": "Открыт демонстрационный сервер",
       "description": "Лаунчер обновляет игру с локального источника.\nФайлы подписаны ключом демо.", "link": "$site/ru/news/1"},
      {"id": "demo-2", "date": "$today", "title": "Новые карты",
       "description": "Шесть карт, пять текстур и три музыкальные темы.", "link": "$site/ru/news/2"},
      {"id": "demo-3", "date": "$today", "title": "Бонус выходного дня",
       "description": "Счётчик бонуса справа показывает время до следующего."}
    ],
    "en": [
      {"id": "demo-1", "date": "$today", "title": "Demo server open",
       "description": "The launcher updates the game from a local source.\nFiles are signed with the demo key.", "link": "$site/en/news/1"},
      {"id": "demo-2", "date": "$today", "title": "New maps",
       "description": "Six maps, five textures and three music tracks.", "link": "$site/en/news/2"},
      {"id": "demo-3", "date": "$today", "title": "Weekend bonus",
       "description": "The bonus countdown on the right shows the time to the next one."}
    ]
  }
}
EOF
  cat >"$dir/updates/updater/changelog.json" <<EOF
{
  "changelog": {
    "ru": [
      {"id": "1.0.0-demo", "date": "$today", "title": "Версия 1.0.0-demo",
       "body": "Карты в сжатом виде (.zst)\nИмена с пробелами и кириллицей\nПустой файл", "footer": "Демо"},
      {"id": "1.0.0-demo-2", "date": "$today", "title": "Подпись манифеста",
       "body": "Манифест подписан Ed25519\nКлюч демо в сборке лаунчера"}
    ],
    "en": [
      {"id": "1.0.0-demo", "date": "$today", "title": "Version 1.0.0-demo",
       "body": "Maps in compressed form (.zst)\nNames with blanks and Cyrillic letters\nAn empty file", "footer": "Demo"},
      {"id": "1.0.0-demo-2", "date": "$today", "title": "Manifest signature",
       "body": "The manifest is signed with Ed25519\nThe demo key is built into the launcher"}
    ]
  }
}
EOF

  local lang main_label new_label soon_label running soon_caption bonus_prefix chronicle
  for lang in ru uk en; do
    case $lang in
      ru) main_label="ОСНОВНОЙ"; new_label="НОВЫЙ"; soon_label="СКОРО"; running="Работает 120 дней"
          soon_caption="Старт через"; chronicle="Хроники I" ;;
      uk) main_label="ОСНОВНИЙ"; new_label="НОВИЙ"; soon_label="НЕЗАБАРОМ"; running="Працює 120 днів"
          soon_caption="Старт через"; chronicle="Хроніки I" ;;
      en) main_label="MAIN"; new_label="NEW"; soon_label="SOON"; running="Running for 120 days"
          soon_caption="Starts in"; chronicle="Chronicle I" ;;
    esac
    mkdir -p "$dir/site/$lang/api"
    cat >"$dir/site/$lang/api/home-hero-servers" <<EOF
{
  "bonus_until_iso": "$bonus",
  "rows": [
    {"href": "$site/$lang/servers/main", "icon_class": "fa-solid fa-crown", "status": "MAIN",
     "status_label": "$main_label", "display": {"name": "Dovrik", "rate": "x1"},
     "secondaries": [{"type": "running_days", "caption": "$running"}, {"type": "lang", "text": "RU / EN"}],
     "bonus_timer": true},
    {"href": "$site/$lang/servers/new", "icon_class": "fa-solid fa-bolt", "status": "NEW", "badge_pulse": true,
     "status_label": "$new_label", "display": {"name": "Dovrik", "rate": "x5"},
     "secondaries": [{"type": "starts_at", "caption": "$soon_caption", "countdown_to_iso": "$when_soon"},
                     {"type": "chronicle", "text": "$chronicle"}]},
    {"href": "#", "status": "soon", "status_label": "$soon_label", "display": {"single_label": "Dovrik Classic"},
     "secondaries": [{"type": "starts_at", "caption": "$soon_caption", "countdown_to_iso": "$when_later"}]}
  ]
}
EOF
  done

  local limit=""
  [ "$rate" = 0 ] || limit="limit_rate $rate;"
  mkdir -p "$dir/nginx/tmp" "$dir/www"
  ln -sfn "$dir/updates" "$dir/www/updates"
  ln -sfn "$dir/site" "$dir/www/site"
  local user_line=""
  [ "$(id -u)" = 0 ] && user_line="user $(id -un) $(id -gn);"
  cat >"$dir/nginx/nginx.conf" <<EOF
$user_line
worker_processes 1;
error_log "$dir/nginx/error.log" warn;
pid "$dir/nginx/nginx.pid";
events { worker_connections 256; }
http {
  types { application/json json; text/plain txt; }
  default_type application/octet-stream;
  charset utf-8;
  charset_types application/json text/plain;
  log_format plain '\$request_method \$request_uri \$status \$body_bytes_sent';
  access_log "$dir/nginx/access.log" plain;
  sendfile on;
  client_body_temp_path "$dir/nginx/tmp/body";
  proxy_temp_path "$dir/nginx/tmp/proxy";
  fastcgi_temp_path "$dir/nginx/tmp/fastcgi";
  uwsgi_temp_path "$dir/nginx/tmp/uwsgi";
  scgi_temp_path "$dir/nginx/tmp/scgi";
  server {
    listen 127.0.0.1:$port;
    root "$dir/www";
    disable_symlinks off;
    location /updates/ { $limit }
    # The launcher's own update shows no progress: not held back.
    location /updates/updater/ { }
    location ~ ^/site/[a-z]+/api/home-hero-servers\$ { default_type application/json; }
    location = /health { return 200 "ok\n"; }
  }
}
EOF

  cat >"$dir/demo.env" <<EOF
DEMO_DIR='$dir'
DEMO_PORT=$port
DEMO_URL='$updates'
DEMO_SITE_URL='$site'
DEMO_BUNDLE='$dir/demo_bundle.toml'
DEMO_BUNDLE_OFFERED='$dir/demo_bundle_offered.toml'
DEMO_VERSION=$running_version
DEMO_OFFERED_VERSION=$offered_version
DEMO_CONFIG='$dir/run/config.toml'
DEMO_GAME='$dir/game'
DEMO_PUBLIC_KEY='$key'
DEMO_RELEASE='$dir/release'
EOF
}

start() {
  local dir
  dir=$(cd "$1" && pwd)
  [ -f "$dir/keys/demo.pub" ] || die "$dir is not prepared (run: $0 prepare $dir)"
  [ -x "$nginx_bin" ] || die "nginx is not installed at $nginx_bin"
  stop "$dir" 2>/dev/null || true
  local attempt port
  for attempt in 1 2 3 4 5 6 7 8; do
    port=$((20000 + (RANDOM * 32768 + RANDOM) % 40000))
    port_in_use "$port" && continue
    write_addressed_files "$dir" "$port"
    "$nginx_bin" -p "$dir/nginx" -c "$dir/nginx/nginx.conf" >"$dir/nginx/nginx.out" 2>&1 || continue
    local i
    for i in $(seq 1 100); do
      if curl -sf "http://127.0.0.1:$port/health" >/dev/null 2>&1; then
        echo "== nginx serves the demo on http://127.0.0.1:$port (logs in $dir/nginx)"
        return 0
      fi
      sleep 0.05
    done
    stop "$dir" || true
  done
  cat "$dir/nginx/nginx.out" "$dir/nginx/error.log" 2>/dev/null >&2 || true
  die "nginx did not start"
}

stop() {
  local dir=$1 pid
  [ -f "$dir/nginx/nginx.pid" ] || return 0
  pid=$(cat "$dir/nginx/nginx.pid")
  if [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null; then
    kill -QUIT "$pid" 2>/dev/null || true
    local i
    for i in $(seq 1 100); do kill -0 "$pid" 2>/dev/null || break; sleep 0.05; done
    kill -KILL "$pid" 2>/dev/null || true
  fi
  rm -f "$dir/nginx/nginx.pid"
}

check() {
  local dir
  dir=$(cd "$1" && pwd)
  # shellcheck disable=SC1091
  . "$dir/demo.env"
  ensure_publish
  local failed=0 url
  for url in "$DEMO_URL/game/manifest.json" "$DEMO_URL/game/manifest.sig" "$DEMO_URL/game/data/maps/map%2001.pak.zst" \
             "$DEMO_URL/game/system/qx.exe" "$DEMO_URL/updater/version.json" "$DEMO_URL/updater/Launcher.exe" \
             "$DEMO_URL/updater/news.json" "$DEMO_URL/updater/changelog.json" \
             "$DEMO_SITE_URL/ru/api/home-hero-servers" "$DEMO_SITE_URL/en/api/home-hero-servers"; do
    if ! curl -sf -o /dev/null "$url"; then
      echo "!! not served: $url" >&2
      failed=1
    fi
  done
  local type
  type=$(curl -s -o /dev/null -w '%{content_type}' "$DEMO_SITE_URL/en/api/home-hero-servers")
  [[ $type == application/json* ]] || { echo "!! featured servers answer as $type" >&2; failed=1; }
  "$publish" verify "$dir/updates" --public-key "$DEMO_PUBLIC_KEY" || failed=1

  if [ -n "${DEMO_PATCH_RUN:-}" ]; then
    local game
    game=$(mktemp -d)
    # The file-state cache goes to a folder of its own, not into the game.
    if LOCALAPPDATA="$dir/appdata" APPDATA="$dir/appdata" \
        "$DEMO_PATCH_RUN" --source "$DEMO_URL" --game "$game" --key "$DEMO_PUBLIC_KEY" >"$dir/patch_run.json"; then
      if diff -r "$dir/release" "$game" >/dev/null; then
        echo "== the patch engine installed the demo source: every file matches"
      else
        echo "!! the installed game differs from the release:" >&2
        diff -rq "$dir/release" "$game" >&2 || true
        failed=1
      fi
    else
      echo "!! the patch engine failed against the demo source" >&2
      failed=1
    fi
    rm -rf "$game"
  fi
  ((failed == 0)) && echo "== demo source checked" || die "demo source check failed"
}

print_addresses() {
  # shellcheck disable=SC1091
  . "$1/demo.env"
  cat <<EOF
== demo update source
   address:        $DEMO_URL
   site:           $DEMO_SITE_URL
   bundle:         $DEMO_BUNDLE
   config.toml:    $DEMO_CONFIG
   game folder:    $DEMO_GAME
   public key:     $DEMO_PUBLIC_KEY
EOF
}

command=${1:-}
shift || true
case $command in
  prepare)
    [ $# -ge 1 ] || die "usage: $0 prepare DIR [--launcher-build FILE]"
    dir=$1; shift
    build=""
    if [ "${1:-}" = "--launcher-build" ]; then build=$2; fi
    prepare "$dir" "$build"
    ;;
  offer) [ $# -eq 2 ] || die "usage: $0 offer DIR FILE"; offer "$(cd "$1" && pwd)" "$2" ;;
  start) [ $# -eq 1 ] || die "usage: $0 start DIR"; start "$1" ;;
  stop) [ $# -eq 1 ] || die "usage: $0 stop DIR"; stop "$(cd "$1" && pwd)" ;;
  check) [ $# -eq 1 ] || die "usage: $0 check DIR"; check "$1" ;;
  serve)
    made=""
    if [ $# -ge 1 ]; then dir=$1; else dir=$(mktemp -d); made=$dir; fi
    prepare "$dir" "${DEMO_LAUNCHER_BUILD:-}"
    dir=$(cd "$dir" && pwd)
    trap 'stop "$dir"; [ -n "$made" ] && rm -rf "$made"' EXIT
    trap 'exit 0' INT TERM
    start "$dir"
    print_addresses "$dir"
    echo "== serving until interrupted (Ctrl-C)"
    while [ -f "$dir/nginx/nginx.pid" ] && kill -0 "$(cat "$dir/nginx/nginx.pid")" 2>/dev/null; do sleep 1; done
    die "nginx stopped"
    ;;
  selftest)
    dir=$(mktemp -d)
    trap 'stop "$dir"; rm -rf "$dir"' EXIT
    prepare "$dir" ""
    start "$dir"
    check "$dir"
    ;;
  *) sed -n '2,35p' "$0" | sed 's/^# \{0,1\}//'; [ -z "$command" ] && exit 2; [ "$command" = help ] || exit 2 ;;
esac
