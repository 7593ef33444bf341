#!/usr/bin/env bash
# The upload copy of a large PNG photo (velloran-upload-copy, as a whole process) against
# ImageMagick's convert doing the same job in the same run: fit within 1920 px, JPEG quality 88.
# Medians of RUNS runs; wall time, CPU seconds and peak RSS from GNU time.
#
#   bench/upload_copy_bench.sh [COPY_BINARY]     (default: build/release/bench/velloran-upload-copy)
#   WIDTH=4000 HEIGHT=3000 RUNS=5 CONVERT=/usr/bin/convert bench/upload_copy_bench.sh
set -euo pipefail

here=$(cd "$(dirname "$0")/.." && pwd)
copy=${1:-$here/build/release/bench/velloran-upload-copy}
runs=${RUNS:-5}
width=${WIDTH:-4000} height=${HEIGHT:-3000}
convert=${CONVERT:-/usr/bin/convert}
[[ -x $convert ]] || { echo "missing $convert (bench/setup-peers installs the peers)"; exit 2; }
[[ -x /usr/bin/time ]] || { echo "missing GNU time (bench/setup-peers installs the peers)"; exit 2; }
[[ -x $copy ]] || { echo "no $copy: cmake --preset release && ninja -C build/release velloran-upload-copy"; exit 2; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
"$copy" --photo "$width" "$height" "$work/photo.png"
echo "== ${width}x${height} PNG photo, $(stat -c %s "$work/photo.png") bytes, medians of $runs"

run() {
  local name=$1 out=$2; shift 2
  local walls=() cpus=() rss=()
  for ((i = 0; i < runs; i++)); do
    rm -f "$out"
    /usr/bin/time -f "%e %U %S %M" -o "$work/t" "$@" >/dev/null 2>"$work/err" || { echo "$name failed: $(tail -c 300 "$work/err")"; return 1; }
    read -r w u s m <"$work/t"
    walls+=("$w"); cpus+=("$(echo "$u + $s" | bc -l)"); rss+=("$m")
  done
  med() { printf '%s\n' "$@" | sort -g | sed -n "$(( ($# + 1) / 2 ))p"; }
  printf '%-42s wall %6.3f s   cpu %6.3f s   rss %7d KB   %s\n' "$name" "$(med "${walls[@]}")" \
    "$(med "${cpus[@]}")" "$(med "${rss[@]}")" "$("${convert%/*}/identify" -format '%wx%h %b' "$out" 2>/dev/null || stat -c %s "$out")"
}

run "velloran-upload-copy" "$work/v.jpg" "$copy" "$work/photo.png" "$work/v.jpg"
run "convert -resize 1920x1920 -quality 88" "$work/c.jpg" "$convert" "$work/photo.png" -resize 1920x1920 -quality 88 "$work/c.jpg"
run "convert, one thread" "$work/c1.jpg" env MAGICK_THREAD_LIMIT=1 "$convert" "$work/photo.png" -resize 1920x1920 -quality 88 "$work/c1.jpg"
