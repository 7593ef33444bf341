#!/bin/bash
# The Debian package as installed: unpacked into a temporary root with dpkg-deb, every shared
# library of both programs resolves, the files the desktop needs are where it looks, and the
# installed program answers --version and starts in serve mode (until its VELLORAN_SERVE_URL
# line). Skipped (77) when no package has been built in the given folder.
#
#   package_install.sh <folder holding velloran_*.deb>
set -euo pipefail
shopt -s nullglob
debs=("$1"/velloran_*.deb)
if ((${#debs[@]} == 0)); then
  echo "no package in $1 (cmake --build --preset release --target package builds one)"
  exit 77
fi
deb=$(ls -t "${debs[@]}" | head -n1)
echo "package: $deb"
root=$(mktemp -d)
serve=
cleanup() {
  [[ -n "$serve" ]] && kill -9 "$serve" 2>/dev/null || true
  rm -rf "$root"
}
trap cleanup EXIT

dpkg-deb -x "$deb" "$root"
fields=$(dpkg-deb -f "$deb" Package Version Depends)
echo "$fields"
grep -q '^Depends: .*libwebkit2gtk-4.1-0' <<<"$fields"   # from the shared libraries

for f in usr/bin/velloran usr/bin/velloran-devservice \
         usr/share/applications/org.velloran.Velloran.desktop \
         usr/share/metainfo/org.velloran.Velloran.metainfo.xml \
         usr/share/icons/hicolor/scalable/apps/org.velloran.Velloran.svg \
         usr/share/icons/hicolor/48x48/apps/org.velloran.Velloran.png \
         usr/share/doc/velloran/copyright usr/share/man/man1/velloran.1.gz; do
  [[ -s "$root/$f" ]] || { echo "missing from the package: $f"; exit 1; }
done
if command -v desktop-file-validate >/dev/null; then
  desktop-file-validate "$root/usr/share/applications/org.velloran.Velloran.desktop"
fi

for b in velloran velloran-devservice; do
  missing=$(ldd "$root/usr/bin/$b" | grep 'not found' || true)
  [[ -z "$missing" ]] || { echo "$b: unresolved libraries:"; echo "$missing"; exit 1; }
done

version=$("$root/usr/bin/velloran" --version)
echo "$version"
[[ "$version" == "velloran $(dpkg-deb -f "$deb" Version | cut -d- -f1)"* ]]

# The installed pages are the embedded ones: serve mode answers its entry page.
export HOME="$root/home" XDG_DATA_HOME="$root/home/.local/share" XDG_RUNTIME_DIR="$root"
unset DBUS_SESSION_BUS_ADDRESS
mkdir -p "$HOME"
"$root/usr/bin/velloran" --serve --origin http://127.0.0.1:9 --data-dir "$root/data" >"$root/serve.out" 2>"$root/serve.err" &
serve=$!
end=$((SECONDS + 60))
until grep -qs '^VELLORAN_SERVE_URL=http://127\.' "$root/serve.out"; do
  kill -0 "$serve" 2>/dev/null || { echo "serve mode ended:"; cat "$root/serve.err"; exit 1; }
  ((SECONDS < end)) || { echo "no VELLORAN_SERVE_URL line"; cat "$root/serve.err"; exit 1; }
  sleep 0.1
done
url=$(sed -n 's/^VELLORAN_SERVE_URL=//p' "$root/serve.out")
python3 - "$url" <<'PY'
import sys, urllib.request, http.cookiejar
opener = urllib.request.build_opener(urllib.request.HTTPCookieProcessor(http.cookiejar.CookieJar()))
page = opener.open(sys.argv[1], timeout=30).read().decode()
assert '<title>Velloran</title>' in page, page[:200]
PY
kill "$serve"; wait "$serve" 2>/dev/null || true
serve=
echo ok
