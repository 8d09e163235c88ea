#!/usr/bin/env bash
# Remakes the pictures the launcher carries, with ImageMagick (Debian package
# imagemagick): the page background (a large baseline JPEG in the page's dark
# theme) and the logo (a 129 x 112 RGBA PNG, also the source of the 64 x 64
# window icon). Usage: assets/make_images.sh [OUTPUT_DIR] (default: assets/).
# The output depends only on this script and ImageMagick's version.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
out=${1:-$here}
mkdir -p "$out"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

W=2557 H=1434

# A ridge line across the picture: sums of sines, closed along the bottom.
ridge() {  # base_y amplitude seed
  awk -v w=$W -v h=$H -v base="$1" -v amp="$2" -v seed="$3" 'BEGIN {
    printf "polygon 0,%d", h;
    for (x = 0; x <= w; x += 8) {
      y = base + amp * (0.55 * sin(x / 310.0 + seed) + 0.30 * sin(x / 127.0 + 2.1 * seed) \
                        + 0.15 * sin(x / 41.0 + 3.7 * seed));
      printf " %d,%d", x, y;
    }
    printf " %d,%d", w, h;
  }'
}

# Sky: a vertical gradient from deep navy to the page colour rgb(25,30,40),
# lit by a cold glow above the right third and a faint warm one on the left.
convert -size ${W}x${H} gradient:'rgb(12,16,26)-rgb(27,33,46)' "$work/sky.png"
convert -size $((W * 9 / 10))x$((H * 9 / 10)) radial-gradient:'rgba(70,125,180,0.50)-rgba(70,125,180,0)' \
  -background none -gravity center -extent $((W * 2))x$((H * 2)) \
  -gravity northwest -crop ${W}x${H}+$((W * 2 / 3 - W / 4))+$((H * 3 / 4 - H / 6)) +repage "$work/glow.png"
convert -size $((W * 7 / 10))x$((H * 7 / 10)) radial-gradient:'rgba(170,110,70,0.20)-rgba(170,110,70,0)' \
  -background none -gravity center -extent $((W * 2))x$((H * 2)) \
  -gravity northwest -crop ${W}x${H}+$((W * 5 / 4 - W / 5))+$((H * 3 / 4 - H / 20)) +repage "$work/warm.png"

# Stars: sparse points from seeded noise, softened.
convert -size ${W}x${H} xc:black -seed 7 +noise Random -channel G -separate +channel \
  -threshold 99.88% -blur 0x0.8 -level 0,45% -fill white "$work/stars.png"

# Three mountain ranges, lighter with distance, and a mist band between them.
convert -size ${W}x${H} xc:none \
  -fill 'rgb(34,44,62)' -draw "$(ridge $((H * 56 / 100)) 90 0.4)" \
  -fill 'rgb(24,31,45)' -draw "$(ridge $((H * 68 / 100)) 70 1.9)" \
  -fill 'rgb(15,19,29)' -draw "$(ridge $((H * 81 / 100)) 55 3.3)" \
  "$work/ridges.png"
convert -size ${W}x$((H / 5)) gradient:'rgba(120,150,190,0)-rgba(120,150,190,0.16)' \
  \( +clone -flip \) -append -resize ${W}x$((H / 4))\! "$work/mist_band.png"

convert "$work/sky.png" "$work/glow.png" -composite "$work/warm.png" -composite \
  \( "$work/stars.png" -alpha off \) -compose screen -composite -compose over \
  "$work/mist_band.png" -geometry +0+$((H * 52 / 100)) -composite \
  "$work/ridges.png" -composite \
  -seed 11 -attenuate 0.25 +noise Gaussian \
  -strip -interlace none -sampling-factor 4:2:0 -quality 86 "jpeg:$out/background.jpg"

# Logo: a hexagonal badge with a bevelled rim and a stylised "D", on a
# transparent ground.
LW=129 LH=112
convert -size ${LW}x${LH} xc:none \
  -fill 'rgb(14,20,32)' -stroke 'rgb(120,180,230)' -strokewidth 4 \
  -draw "polygon 33,6 96,6 125,56 96,106 33,106 4,56" \
  -stroke none -fill 'rgba(120,180,230,0.18)' \
  -draw "polygon 37,13 92,13 117,56 92,99 37,99 12,56" \
  -stroke 'rgb(232,236,242)' -strokewidth 9 -fill none \
  -draw "path 'M 48,30 L 48,82 L 66,82 Q 88,82 88,56 Q 88,30 66,30 Z'" \
  -strip -define png:color-type=6 -define png:bit-depth=8 "png32:$out/logo.png"

identify "$out/background.jpg" "$out/logo.png"
