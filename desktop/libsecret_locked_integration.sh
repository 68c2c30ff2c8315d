#!/bin/sh
# Runs the locked-keyring tests of BINARY against a real gnome-keyring: a
# first private session stores the test's entries in an unlocked login
# keyring (password "pw"); a second one starts the keyring daemon without
# unlocking it, so that a lookup meets its real unlock prompt, shown by
# gcr-prompter on a private Xvfb display (1280x1024, room for the program's
# window too). Both sessions end with their buses. FILTER (default
# "LibsecretLockedTest.*") picks the tests of both sessions.
# Usage: libsecret_locked_integration.sh DBUS_RUN_SESSION GNOME_KEYRING_DAEMON XVFB BINARY [FILTER]
set -eu
dbus_run_session=$1
keyring=$2
xvfb=$3
binary=$4
filter=${5:-LibsecretLockedTest.*}
home=$(mktemp -d "${TMPDIR:-/tmp}/libsecret-locked-XXXXXX")
xvfb_pid=
trap '[ -n "$xvfb_pid" ] && kill "$xvfb_pid" 2>/dev/null; rm -rf "$home"' EXIT INT TERM
mkdir -m 0700 "$home/run"
export HOME="$home" XDG_RUNTIME_DIR="$home/run" XDG_DATA_HOME="$home/data" \
  XDG_CONFIG_HOME="$home/config" GSETTINGS_BACKEND=memory
env -u DBUS_SESSION_BUS_ADDRESS "$dbus_run_session" -- sh -c '
  printf pw | "$1" --unlock --components=secrets >/dev/null
  exec env VARNOC_LOCKED_KEYRING=store "$2" --gtest_filter="$3"
' sh "$keyring" "$binary" "$filter"
number=$((600 + $$ % 300))
"$xvfb" ":$number" -screen 0 1280x1024x24 -nolisten tcp >/dev/null 2>&1 &
xvfb_pid=$!
for _ in $(seq 200); do
  [ -S "/tmp/.X11-unix/X$number" ] && break
  sleep 0.05
done
status=0
env -u DBUS_SESSION_BUS_ADDRESS DISPLAY=":$number" "$dbus_run_session" -- sh -c '
  "$1" --start --components=secrets >/dev/null
  exec env VARNOC_LOCKED_KEYRING=locked "$2" --gtest_filter="$3"
' sh "$keyring" "$binary" "$filter" || status=$?
exit $status
