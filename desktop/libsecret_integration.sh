#!/bin/sh
# Runs the Secret Service tests of BINARY on a private D-Bus session with an
# unlocked gnome-keyring, in a home folder of their own. The keyring daemon
# ends with the session bus.
# Usage: libsecret_integration.sh DBUS_RUN_SESSION GNOME_KEYRING_DAEMON BINARY
set -eu
dbus_run_session=$1
keyring=$2
binary=$3
home=$(mktemp -d "${TMPDIR:-/tmp}/libsecret-test-XXXXXX")
trap 'rm -rf "$home"' EXIT INT TERM
mkdir -m 0700 "$home/run"
status=0
env -u DBUS_SESSION_BUS_ADDRESS HOME="$home" XDG_RUNTIME_DIR="$home/run" \
  XDG_DATA_HOME="$home/data" XDG_CONFIG_HOME="$home/config" GSETTINGS_BACKEND=memory \
  "$dbus_run_session" -- sh -c '
    printf pw | "$1" --unlock --components=secrets >/dev/null
    exec env VARNOC_SECRET_SERVICE=1 "$2" --gtest_filter="LibsecretStoreTest.*"
  ' sh "$keyring" "$binary" || status=$?
exit $status
