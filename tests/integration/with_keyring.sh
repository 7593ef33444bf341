#!/bin/bash
# Runs a command against a real Secret Service that belongs to it alone: a private session bus,
# a throw-away home and a fresh keyring daemon whose "login" collection is created and unlocked
# with a fixed password. Nothing from the caller's desktop session is visible or touched.
#
#   with_keyring.sh <command> [args...]
#
# The command sees VELLORAN_EXPECT_SECRET_SERVICE=1, so tests that need the keyring run instead of
# skipping. Works headless and as root.
set -euo pipefail

if [[ $# -eq 0 ]]; then
  echo "usage: $0 <command> [args...]" >&2
  exit 2
fi
for tool in dbus-run-session dbus-send gnome-keyring-daemon; do
  if ! command -v "$tool" >/dev/null; then
    echo "$0: $tool is not installed" >&2
    exit 1
  fi
done

sandbox=$(mktemp -d)
trap 'rm -rf "$sandbox"' EXIT
mkdir -m 0700 "$sandbox/home" "$sandbox/data" "$sandbox/config" "$sandbox/cache" "$sandbox/runtime"

export HOME="$sandbox/home"
export XDG_DATA_HOME="$sandbox/data"
export XDG_CONFIG_HOME="$sandbox/config"
export XDG_CACHE_HOME="$sandbox/cache"
export XDG_RUNTIME_DIR="$sandbox/runtime"
export VELLORAN_EXPECT_SECRET_SERVICE=1
unset GNOME_KEYRING_CONTROL SSH_AUTH_SOCK DISPLAY WAYLAND_DISPLAY

# shellcheck disable=SC2016  # expanded by the inner shell
dbus-run-session -- bash -c '
  set -euo pipefail

  # In the foreground, so this shell is its parent and can end it; --unlock reads the password
  # from stdin and creates the "login" collection with it when there is none.
  printf "test-password" | gnome-keyring-daemon --foreground --unlock --components=secrets >/dev/null &
  keyring=$!
  trap "kill $keyring 2>/dev/null || true; wait $keyring 2>/dev/null || true" EXIT

  bus() {
    dbus-send --session --print-reply=literal "$@" 2>/dev/null
  }
  # Ask the bus first: a call to org.freedesktop.secrets before the daemon owns the name would
  # have the bus activate a second, locked keyring daemon.
  ready() {
    bus --dest=org.freedesktop.DBus /org/freedesktop/DBus \
        org.freedesktop.DBus.NameHasOwner string:org.freedesktop.secrets | grep -q true &&
      bus --dest=org.freedesktop.secrets /org/freedesktop/secrets \
          org.freedesktop.Secret.Service.ReadAlias string:default | grep -q /collection/
  }
  for _ in $(seq 100); do
    ready && break
    kill -0 "$keyring" 2>/dev/null || { echo "gnome-keyring-daemon exited early" >&2; exit 1; }
    sleep 0.1
  done
  ready || { echo "the keyring did not come up" >&2; exit 1; }

  status=0
  "$@" || status=$?
  exit "$status"
' with-keyring "$@"
