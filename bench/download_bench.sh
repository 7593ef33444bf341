#!/usr/bin/env bash
# The download benchmark: velloran-fetch (the transfer engine as a whole process) against aria2c
# and curl on the same sources in the same run. Two nginx servers on loopback serve one file;
# every tool downloads it, the verified ones check its MD5. Medians of RUNS runs; wall time, CPU
# seconds and peak RSS from GNU time.
#
#   bench/download_bench.sh [FETCH_BINARY]      (default: build/release/bench/velloran-fetch)
#   SIZE_MB=1024 RUNS=5 TARGETS="/dev/shm /var/tmp" bench/download_bench.sh
set -euo pipefail

here=$(cd "$(dirname "$0")/.." && pwd)
fetch=${1:-$here/build/release/bench/velloran-fetch}
size_mb=${SIZE_MB:-1024}
runs=${RUNS:-5}
targets=${TARGETS:-"/dev/shm /var/tmp"}
for tool in nginx aria2c curl openssl md5sum; do
  command -v "$tool" >/dev/null || { echo "missing $tool (bench/setup-peers installs the peers)"; exit 2; }
done
[[ -x $fetch ]] || { echo "no $fetch: cmake --preset release && ninja -C build/release velloran-fetch"; exit 2; }

work=$(mktemp -d /dev/shm/velloran-bench.XXXXXX)
trap 'kill $(cat "$work/nginx.pid" 2>/dev/null) 2>/dev/null || true; rm -rf "$work"' EXIT
chmod 755 "$work"
mkdir -p "$work/www"
head -c $((size_mb * 1048576)) /dev/urandom >"$work/www/f.bin"
md5=$(md5sum "$work/www/f.bin" | cut -d' ' -f1)
cat >"$work/nginx.conf" <<CONF
worker_processes 1;
daemon on;
pid $work/nginx.pid;
error_log $work/error.log;
events { worker_connections 1024; }
http {
  access_log off;
  sendfile on;
  tcp_nopush on;
  server { listen 127.0.0.1:18091; root $work/www; }
  server { listen 127.0.0.1:18092; root $work/www; }
  server { listen 127.0.0.1:18093; root $work/www; limit_rate 5m; }
}
CONF
nginx -c "$work/nginx.conf" -p "$work" 2>/dev/null
sleep 0.5
a=http://127.0.0.1:18091/f.bin b=http://127.0.0.1:18092/f.bin slow=http://127.0.0.1:18093/f.bin

# run NAME CMD...: RUNS times; prints the median wall, CPU s/GiB and peak RSS.
run() {
  local name=$1; shift
  local walls=() cpus=() rss=()
  for ((i = 0; i < runs; i++)); do
    rm -f "$out"/* 2>/dev/null || true
    sync
    /usr/bin/time -f "%e %U %S %M" -o "$work/t" "$@" >/dev/null 2>"$work/err" || { echo "$name failed: $(tail -c 300 "$work/err")"; return 1; }
    read -r w u s m <"$work/t"
    walls+=("$w"); cpus+=("$(echo "($u + $s) * 1024 / $size_mb" | bc -l)"); rss+=("$m")
  done
  med() { printf '%s\n' "$@" | sort -g | sed -n "$(( ($# + 1) / 2 ))p"; }
  # velloran-fetch says what it fetched twice (the last run's figure); the other tools do not.
  local twice
  twice=$(grep -o 'fetched twice: [0-9]* bytes ([0-9.]*%)' "$work/err" | tail -1 | sed 's/ bytes//' || true)
  printf '%-34s wall %6.2f s   cpu %5.2f s/GiB   rss %6d KB%s\n' "$name" "$(med "${walls[@]}")" \
    "$(med "${cpus[@]}")" "$(med "${rss[@]}")" "${twice:+   $twice}"
}

for t in $targets; do
  out=$(mktemp -d "$t/velloran-bench-out.XXXXXX")
  echo "== $size_mb MiB, target $t ($(df --output=fstype "$t" | tail -1)), medians of $runs"
  run "velloran-fetch, 2 sources, md5" "$fetch" --md5 "$md5" -o "$out/v.bin" "$a" "$b"
  run "aria2c -x16 -s16 -k1M, md5" aria2c -q -x16 -s16 -k1M --checksum=md5="$md5" -d "$out" -o a.bin "$a" "$b"
  run "aria2c, no verification" aria2c -q -x16 -s16 -k1M -d "$out" -o a.bin "$a" "$b"
  run "curl + md5sum" sh -c "curl -sf -o '$out/c.bin' '$a' && md5sum '$out/c.bin'"
  run "floor: curl -o /dev/null" curl -sf -o /dev/null "$a"
  ref=$(mktemp -d "$t/velloran-bench-ref.XXXXXX")
  cp "$work/www/f.bin" "$ref/f.bin"
  run "floor: openssl md5 of the file" openssl md5 "$ref/f.bin"
  rm -rf "$out" "$ref"
done

out=$(mktemp -d /dev/shm/velloran-bench-out.XXXXXX)
echo "== one source throttled to 5 MB/s per connection beside a fast one (/dev/shm)"
run "velloran-fetch, fast + throttled" "$fetch" --md5 "$md5" -o "$out/v.bin" "$a" "$slow"
run "velloran-fetch, fast alone" "$fetch" --md5 "$md5" -o "$out/v.bin" "$a"
run "aria2c, fast + throttled" aria2c -q -x16 -s16 -k1M --checksum=md5="$md5" -d "$out" -o a.bin "$a" "$slow"

echo "== resume: killed at about half, then run again (/dev/shm)"
rm -f "$out"/*
"$fetch" --md5 "$md5" -o "$out/v.bin" "$a" "$slow" 2>"$work/progress" &
pid=$!
half=$((size_mb * 1048576 / 2))
while kill -0 $pid 2>/dev/null; do
  [[ -f $out/v.bin.part.json ]] && done_chunks=$(grep -o true "$out/v.bin.part.json" | wc -l) || done_chunks=0
  have=$(du -b --apparent-size "$out/v.bin.part" 2>/dev/null | cut -f1 || echo 0)
  # The part file has its full size from the start; the chunks done tell how far it is.
  parts=$(grep -o '"parts":[0-9]*' "$out/v.bin.part.json" 2>/dev/null | cut -d: -f2 || echo 16)
  if ((done_chunks * 2 >= ${parts:-16})); then kill -9 $pid; break; fi
  sleep 0.05
done
wait $pid 2>/dev/null || true
before=$(grep -o true "$out/v.bin.part.json" | wc -l)
"$fetch" --md5 "$md5" -o "$out/v.bin" "$a" "$b" 2>"$work/second"
echo "killed with $before chunks done of ${parts:-16}; second run: $(grep -o "resuming.*" "$work/second" | head -1); $(grep 'bytes in' "$work/second" | tail -1); $(grep -o 'fetched twice: .*' "$work/second" | tail -1)"
rm -rf "$out"
