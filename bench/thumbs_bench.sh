#!/usr/bin/env bash
# Asset previews: velloran's GetAssetPreview through the bound-method table, 8 calls at a time, on a
# corpus of 140 JPEG photos 4000 x 3000, 50 PNG 1920 x 1080 with transparency and 10 small GIFs,
# against vipsthumbnail making the same 512-pixel JPEG thumbnails (quality 80) with two processes,
# in the same run. Page caches are dropped before each tool when the machine lets us (root);
# otherwise both run with the corpus cached, which the output says. Medians of RUNS rounds.
# Then ListAssets of a folder of 10000 files, and the second preview of an unchanged file.
#
#   bench/thumbs_bench.sh [THUMBS_BINARY]     (default: build/release/bench/velloran-thumbs)
#   RUNS=3 bench/thumbs_bench.sh
set -euo pipefail

here=$(cd "$(dirname "$0")/.." && pwd)
thumbs=${1:-$here/build/release/bench/velloran-thumbs}
runs=${RUNS:-3}
vips=$(command -v vipsthumbnail || true)
[[ -n $vips ]] || { echo "missing vipsthumbnail (bench/setup-peers installs the peers)"; exit 2; }
[[ -x /usr/bin/time ]] || { echo "missing GNU time (bench/setup-peers installs the peers)"; exit 2; }
[[ -x $thumbs ]] || { echo "no $thumbs: cmake --preset release && cmake --build build/release --target velloran-thumbs"; exit 2; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
"$thumbs" gen "$work/corpus"
echo "== corpus: $(ls "$work/corpus" | wc -l) files, $(du -sh "$work/corpus" | cut -f1), largest $(ls -S "$work/corpus" | head -1) $(stat -c %s "$work/corpus/$(ls -S "$work/corpus" | head -1)") bytes"

drop() {
  sync
  if echo 3 2>/dev/null >/proc/sys/vm/drop_caches; then cold=1; else cold=0; fi
}
drop
((cold)) && echo "== page caches dropped before each tool" || echo "== page caches cannot be dropped here (not root or no /proc/sys write): both tools run warm"

med() { printf '%s\n' "$@" | sort -g | sed -n "$(( ($# + 1) / 2 ))p"; }
ours_wall=() ours_rss=() vips_wall=() vips_rss=()
files=("$work"/corpus/*)
half=$(( ${#files[@]} / 2 ))
for ((r = 0; r < runs; r++)); do
  drop
  /usr/bin/time -f "%e %M" -o "$work/t" "$thumbs" run "$work/corpus" 8 >"$work/ours.txt"
  read -r w m <"$work/t"; ours_wall+=("$w"); ours_rss+=("$m")

  drop
  rm -rf "$work/out" && mkdir "$work/out"
  start=$(date +%s.%N)
  /usr/bin/time -f "%M" -o "$work/v1" "$vips" -s 512x512 -o "$work/out/%s.jpg[Q=80,strip]" "${files[@]:0:half}" &
  p1=$!
  /usr/bin/time -f "%M" -o "$work/v2" "$vips" -s 512x512 -o "$work/out/%s.jpg[Q=80,strip]" "${files[@]:half}" &
  p2=$!
  wait $p1 $p2
  end=$(date +%s.%N)
  vips_wall+=("$(echo "$end - $start" | bc -l)")
  vips_rss+=("$(( $(cat "$work/v1") > $(cat "$work/v2") ? $(cat "$work/v1") : $(cat "$work/v2") ))")
done
cat "$work/ours.txt"
echo "vipsthumbnail wrote $(ls "$work/out" | wc -l) thumbnails"
ow=$(med "${ours_wall[@]}") vw=$(med "${vips_wall[@]}")
printf '%-48s wall %7.3f s   peak RSS %7d KB\n' "velloran GetAssetPreview, 8 at a time" "$ow" "$(med "${ours_rss[@]}")"
printf '%-48s wall %7.3f s   peak RSS %7d KB (largest process)\n' "vipsthumbnail -s 512x512 Q=80, 2 processes" "$vw" "$(med "${vips_rss[@]}")"
printf 'ratio velloran / vipsthumbnail: %.2f (target <= 1.0); RSS target < 150 MiB\n' "$(echo "$ow / $vw" | bc -l)"
"$thumbs" list 10000
