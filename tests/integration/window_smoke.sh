#!/bin/bash
# The real desktop window under a virtual display: the page must load over the local server, call
# the App through the bridge and show the version it answered; a screenshot of the window is kept.
#
#   window_smoke.sh <velloran binary> <screenshot.png>
set -euo pipefail
bin=$1
shot=$2
data=$(mktemp -d)
trap 'rm -rf "$data"' EXIT
rm -f "$shot"

# GTK and WebKit keep caches for the whole process; the leak checker has nothing to say about ours.
export ASAN_OPTIONS=${ASAN_OPTIONS:-}:detect_leaks=0
export HOME="$data" XDG_RUNTIME_DIR="$data"
unset DBUS_SESSION_BUS_ADDRESS

out=$(timeout 120 xvfb-run -a -s "-screen 0 1920x1080x24" \
  "$bin" --origin http://127.0.0.1:9 --data-dir "$data" --self-test "$shot" 2>"$data/stderr") || {
  echo "window run failed:"; cat "$data/stderr"; exit 1; }
echo "$out"
grep -qx 'VELLORAN_SELF_TEST=ok' <<<"$out"
# A PNG of a window that was sized to 4/5 of the 1920x1080 screen.
size=$(python3 -c 'import struct,sys; d=open(sys.argv[1],"rb").read(24); assert d[:8]==b"\x89PNG\r\n\x1a\n"; print("%dx%d" % struct.unpack(">II", d[16:24]))' "$shot")
echo "screenshot $shot: $size"
[[ "$size" == "1536x864" ]]
# Chinese text needs a CJK font; without one it renders as boxes.
fc-list :lang=zh | grep -q .
