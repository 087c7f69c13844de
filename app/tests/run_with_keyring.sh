#!/usr/bin/env bash
# Runs a test binary against a real Secret Service without touching the user's own keyring:
# a private session bus (dbus-run-session) and a gnome-keyring-daemon whose home, data and
# runtime folders all live in a temporary folder removed afterwards. The login keyring is created
# there with an empty password and unlocked, so no prompt (and no display) is needed.
#
# Usage: run_with_keyring.sh TEST_BINARY GTEST_FILTER
set -euo pipefail

if [ "${1:-}" = "--inside" ]; then
  shift
  binary=$1 filter=$2
  # --unlock reads the password from standard input; the empty line is the empty password.
  printf '\n' | gnome-keyring-daemon --unlock --components=secrets >/dev/null
  DARSK_TEST_SECRET_SERVICE=1 exec "$binary" --gtest_filter="$filter"
fi

binary=${1:?test binary}
filter=${2:?gtest filter}
for tool in dbus-run-session gnome-keyring-daemon; do
  command -v "$tool" >/dev/null || { echo "run_with_keyring: $tool is missing (scripts/install-deps)" >&2; exit 1; }
done

scratch=$(mktemp -d "${TMPDIR:-/tmp}/darsk-keyring-XXXXXX")
trap 'rm -rf "$scratch"' EXIT
mkdir -m 700 "$scratch/home" "$scratch/data" "$scratch/config" "$scratch/cache" "$scratch/run"

# Only the throw-away folders and bus are visible to the daemon and the tests.
env -u DBUS_SESSION_BUS_ADDRESS -u GNOME_KEYRING_CONTROL -u DISPLAY -u WAYLAND_DISPLAY \
  HOME="$scratch/home" XDG_DATA_HOME="$scratch/data" XDG_CONFIG_HOME="$scratch/config" \
  XDG_CACHE_HOME="$scratch/cache" XDG_RUNTIME_DIR="$scratch/run" \
  dbus-run-session -- "$0" --inside "$binary" "$filter"
