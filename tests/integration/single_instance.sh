#!/bin/bash
# One program per data directory, with the real program:
#   - a second --serve over a directory in use exits 1 and says so;
#   - a lock left by a process killed with SIGKILL does not block the next start;
#   - under a virtual display, a second launch over the same directory exits 0 and the first
#     window is brought to the front (it says so on stderr); --serve over it exits 1 too;
#   - --help lists every option and exits 0; an unknown option exits 1.
#
#   single_instance.sh <velloran binary>
set -euo pipefail
bin=$1
work=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do { kill -9 "$p" && wait "$p"; } 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT
export ASAN_OPTIONS=${ASAN_OPTIONS:-}:detect_leaks=0
export HOME="$work" XDG_RUNTIME_DIR="$work"
unset DBUS_SESSION_BUS_ADDRESS

# Waits until the command succeeds, polling, for at most $1 seconds.
wait_until() {
  local limit=$1; shift
  local end=$((SECONDS + limit))
  until "$@"; do
    ((SECONDS < end)) || { echo "gave up waiting for: $*"; return 1; }
    sleep 0.1
  done
}
serve_ready() { grep -qs '^VELLORAN_SERVE_URL=http://127\.' "$1"; }
holds() { [[ "$(head -n1 "$1/velloran.lock" 2>/dev/null)" == "$2" ]]; }

echo "--- help and unknown options"
help=$("$bin" --help)
for opt in --serve --port --origin --data-dir --editor --display --self-test --help --version; do
  grep -qE "^  (-h, )?$opt\b" <<<"$help" || { echo "--help does not list $opt"; echo "$help"; exit 1; }
done
grep -q '^Usage: velloran ' <<<"$help"
rc=0; "$bin" --no-such-option 2>"$work/unknown.err" || rc=$?
[[ $rc -eq 1 ]] && grep -q "unknown option '--no-such-option'" "$work/unknown.err"

echo "--- serve mode owns its data directory"
d1="$work/d1"
"$bin" --serve --origin http://127.0.0.1:9 --data-dir "$d1" >"$work/a.out" 2>"$work/a.err" &
a=$!; pids+=("$a")
wait_until 60 serve_ready "$work/a.out"
rc=0; timeout 60 "$bin" --serve --origin http://127.0.0.1:9 --data-dir "$d1" >/dev/null 2>"$work/b.err" || rc=$?
[[ $rc -eq 1 ]] || { echo "second --serve: exit $rc"; cat "$work/b.err"; exit 1; }
grep -q "is in use by another velloran (pid $a)" "$work/b.err" || { cat "$work/b.err"; exit 1; }

echo "--- a lock left by SIGKILL does not block"
kill -9 "$a"; wait "$a" 2>/dev/null || true
"$bin" --serve --origin http://127.0.0.1:9 --data-dir "$d1" >"$work/c.out" 2>"$work/c.err" &
c=$!; pids+=("$c")
wait_until 60 serve_ready "$work/c.out" || { cat "$work/c.err"; exit 1; }
kill "$c"; wait "$c" 2>/dev/null || true

echo "--- a second window launch brings the first forward"
Xvfb -displayfd 3 -screen 0 1280x800x24 -nolisten tcp 3>"$work/display" 2>/dev/null &
pids+=("$!")
wait_until 30 test -s "$work/display"
export DISPLAY=":$(cat "$work/display")"
d2="$work/d2"
"$bin" --origin http://127.0.0.1:9 --data-dir "$d2" >/dev/null 2>"$work/w1.err" &
w1=$!; pids+=("$w1")
wait_until 60 holds "$d2" "$w1"
rc=0; timeout 60 "$bin" --origin http://127.0.0.1:9 --data-dir "$d2" 2>"$work/w2.err" || rc=$?
[[ $rc -eq 0 ]] || { echo "second window launch: exit $rc"; cat "$work/w2.err"; exit 1; }
wait_until 30 grep -qs 'window brought to the front' "$work/w1.err" || { cat "$work/w1.err"; exit 1; }
kill -0 "$w1"  # the first window is still the one running
rc=0; timeout 60 "$bin" --serve --data-dir "$d2" >/dev/null 2>"$work/s.err" || rc=$?
[[ $rc -eq 1 ]] || { echo "--serve over a window's directory: exit $rc"; exit 1; }
echo ok
