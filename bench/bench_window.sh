#!/usr/bin/env bash
# The real window's costs, from the release program under a private Xvfb and
# session bus:
#   first paint   the time from the program's start (its exec, in a session
#                 whose bus and accessibility bus already run, as a desktop
#                 session's do) to the first screen that shows the page drawn
#                 (the screen, read with xwd again and again, holds more than
#                 16 colours: text has been drawn, not only the window's plain
#                 background), taken when the screen has been read, before its
#                 colours are counted; warm: the median of runs 2..5
#   idle memory   the proportional set size of the program and every process
#                 under it (the WebKit web and network processes), summed from
#                 /proc/<pid>/smaps_rollup 3 s after the first paint
# Each is also taken, run for run, from a bare window (bench/bare_window.cc:
# one web view with the program's page settings, loading a static page of as
# many bytes as the program's first screen), in the same kind of session with
# a Secret Service (gnome-keyring) holding the program's API key, and the
# program's figures are given as ratios to the bare window's.
# Usage: bench/bench_window.sh [BUILD_DIR] (default build/bench); prints
# VARNOC_FIGURE and VARNOC_RATIO lines for scripts/bench.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/bench}
program=${VARNOC_PROGRAM:-$build/desktop/varnoc}
bare=${VARNOC_BARE_WINDOW:-$build/bench/bare_window}
for tool in Xvfb xwd python3 dbus-run-session gdbus gnome-keyring-daemon; do
  command -v "$tool" >/dev/null || { echo "bench_window: $tool is missing"; exit 1; }
done
[ -x "$program" ] || { echo "bench_window: no program at $program"; exit 1; }
[ -x "$bare" ] || { echo "bench_window: no bare window at $bare"; exit 1; }

work=$(mktemp -d /tmp/varnoc-bench-window-XXXXXX)
xvfb_pid=
cleanup() {
  [ -n "$xvfb_pid" ] && kill "$xvfb_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

display=:$((90 + RANDOM % 400))
Xvfb "$display" -screen 0 1280x860x24 -nolisten tcp >"$work/xvfb.log" 2>&1 &
xvfb_pid=$!
for _ in $(seq 100); do
  xwd -display "$display" -root -silent >/dev/null 2>&1 && break
  sleep 0.05
done

# Reads the screen into $1.
grab() {
  xwd -display "$display" -root -silent >"$1" 2>/dev/null || : >"$1"
}
# The number of colours in the screen read into $1 (an xwd dump of a screen
# of 4 bytes a pixel: a header, a colour map, then the pixels).
colours() {
  python3 - "$1" <<'PY' 2>/dev/null || echo 0
import struct, sys
data = open(sys.argv[1], "rb").read()
header = struct.unpack(">25I", data[:100])
size, width, height, line, ncolors = header[0], header[4], header[5], header[12], header[19]
pixels = data[size + 12 * ncolors:][: line * height]
print(len(set(memoryview(pixels).cast("I"))) if line == 4 * width else 0)
PY
}

# The process ids of $1 and everything under it.
tree() {
  local pid=$1
  echo "$pid"
  for child in $(ps -o pid= --ppid "$pid" 2>/dev/null); do tree "$child"; done
}

# Summed Pss (kB) of the processes given.
pss() {
  local sum=0 kb
  for pid in "$@"; do
    kb=$(awk '/^Pss:/ {print $2}' "/proc/$pid/smaps_rollup" 2>/dev/null || true)
    sum=$((sum + ${kb:-0}))
  done
  echo "$sum"
}

# One run of $2 (program or bare): prints "<first paint ms> <idle pss kB>
# <processes>". Both run in the same kind of session: its bus, its
# accessibility bus and an unlocked gnome-keyring run before the clock starts
# at the exec. The program's home, with its keyring, is kept from run to run:
# the first run moves the API key of its config.json into the keyring, so
# every later one reads it from there.
run_once() {
  local kind=$2 home="$work/home-$2"
  mkdir -p "$home/.ulmor" "$home/run"
  chmod 700 "$home/run"
  if [ "$kind" = program ] && [ "$1" -eq 1 ]; then
    printf '{"apiKey":"bench-key"}' >"$home/.ulmor/config.json"
  fi
  local start="" now pid ms=-1 stamp="$work/start-$kind-$1" frame="$work/frame.xwd"
  local command=("$program")
  [ "$kind" = bare ] && command=("$bare" "$page" "$home/webview")
  # The window of the run before has left the screen.
  local waited
  for waited in $(seq 200); do
    grab "$frame"
    [ "$(colours "$frame")" -le 16 ] && break
    sleep 0.05
  done
  env -i PATH="$PATH" HOME="$home" DISPLAY="$display" GORVANE_STORE="$home/.ulmor" \
    XDG_RUNTIME_DIR="$home/run" XDG_DATA_HOME="$home/data" XDG_CONFIG_HOME="$home/config" \
    GORVANE_BASE_URL=http://127.0.0.1:9 GORVANE_MODEL=worker \
    dbus-run-session -- sh -c 'printf pw | gnome-keyring-daemon --unlock --components=secrets >/dev/null
      gdbus call --session --dest org.a11y.Bus --object-path /org/a11y/bus \
        --method org.a11y.Bus.GetAddress >/dev/null 2>&1
      date +%s%N >"$0.tmp" && mv "$0.tmp" "$0"; exec "$@"' "$stamp" "${command[@]}" \
    >"$work/run-$kind-$1.log" 2>&1 &
  pid=$!
  while [ ! -s "$stamp" ] && kill -0 "$pid" 2>/dev/null; do sleep 0.005; done
  [ -s "$stamp" ] && start=$(cat "$stamp")
  while [ -n "$start" ] && kill -0 "$pid" 2>/dev/null; do
    grab "$frame"
    now=$(date +%s%N)
    if [ "$(colours "$frame")" -gt 16 ]; then
      ms=$(((now - start) / 1000000))
      break
    fi
    [ $(((now - start) / 1000000)) -gt 20000 ] && break
  done
  sleep 3
  # The program runs under dbus-run-session: count the program's tree, not
  # the bus or the keyring.
  local top name
  name=$(basename "${command[0]}" | cut -c1-15)
  top=$(ps -o pid= --ppid "$pid" | while read -r p; do
    [ "$(cat "/proc/$p/comm" 2>/dev/null)" = "$name" ] && echo "$p"
  done | head -n1)
  local pids=()
  [ -n "$top" ] && mapfile -t pids < <(tree "$top")
  local kb
  kb=$(pss "${pids[@]}")
  echo "$ms $kb ${#pids[@]}"
  [ -n "$top" ] && kill "$top" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
  [ -n "$top" ] && for p in "${pids[@]}"; do kill -9 "$p" 2>/dev/null || true; done
}

# The bare window's page: plain text of as many bytes as the files of the
# program's first screen (its page, scripts and styles).
static=desktop/internal/api/static
bytes=$(cat "$static"/index.html "$static"/*.css "$static"/*.js "$static"/app/*.js | wc -c)
page="$work/page.html"
: >"$page"
{
  echo '<!doctype html><html><head><meta charset="utf-8"><title>bare window</title></head>'
  echo '<body style="font-family: sans-serif; color: #222; background: #f6f6f4">'
} >>"$page"
line='<p>The quick brown fox jumps over the lazy dog; <b>a line of text</b> as a page has it.</p>'
while [ "$(wc -c <"$page")" -lt "$bytes" ]; do
  for _ in $(seq 50); do echo "$line"; done >>"$page"
done
echo '</body></html>' >>"$page"

median() { printf '%s\n' "$@" | sort -n | awk '{a[NR] = $1} END {print a[int((NR + 1) / 2)]}'; }
minimum() { printf '%s\n' "$@" | sort -n | head -n1; }
# ratio A B: A / B with two decimals.
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", (b > 0 ? a / b : 0) }'; }

declare -A paints memory
for kind in program bare; do
  paints[$kind]=""
  memory[$kind]=""
done
for i in 1 2 3 4 5; do
  for kind in program bare; do
    read -r ms kb count < <(run_once "$i" "$kind")
    echo "run $i, $kind: first paint ${ms} ms, idle PSS ${kb} kB over ${count} processes"
    if [ "$ms" -lt 0 ]; then
      echo "bench_window: the $kind window was not drawn (log: $(tail -n 5 "$work/run-$kind-$i.log"))"
      exit 1
    fi
    if [ "$i" -gt 1 ]; then
      paints[$kind]+=" $ms"
      memory[$kind]+=" $kb"
    fi
  done
done
# shellcheck disable=SC2086
{
  p_med=$(median ${paints[program]}) b_med=$(median ${paints[bare]})
  p_min=$(minimum ${paints[program]}) b_min=$(minimum ${paints[bare]})
  pm_med=$(median ${memory[program]}) bm_med=$(median ${memory[bare]})
  pm_min=$(minimum ${memory[program]}) bm_min=$(minimum ${memory[bare]})
}
echo "VARNOC_FIGURE|window first paint from start, warm median|$p_med ms|≤ 500 ms"
echo "VARNOC_FIGURE|bare window first paint from start, warm median|$b_med ms|-"
echo "VARNOC_FIGURE|window idle memory, PSS with WebKit processes, median|$((pm_med / 1024)) MB|≤ 150 MB"
echo "VARNOC_FIGURE|bare window idle memory, PSS with WebKit processes, median|$((bm_med / 1024)) MB|-"
echo "VARNOC_RATIO|first_paint|$(ratio "$p_min" "$b_min")|$(ratio "$p_med" "$b_med")|≤ 1.1"
echo "VARNOC_RATIO|idle_pss|$(ratio "$pm_min" "$bm_min")|$(ratio "$pm_med" "$bm_med")|≤ 0.9"
