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
# Usage: bench/bench_window.sh [BUILD_DIR] (default build/bench); prints
# VARNOC_FIGURE lines for scripts/bench.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/bench}
program=${VARNOC_PROGRAM:-$build/desktop/varnoc}
for tool in Xvfb xwd convert dbus-run-session gdbus; do
  command -v "$tool" >/dev/null || { echo "bench_window: $tool is missing"; exit 1; }
done
[ -x "$program" ] || { echo "bench_window: no program at $program"; exit 1; }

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
# The number of colours in the screen read into $1.
colours() {
  convert "xwd:$1" -format %k info: 2>/dev/null || echo 0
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

# One run: prints "<first paint ms> <idle pss kB> <processes>".
run_once() {
  local home="$work/home-$1"
  mkdir -p "$home/.ulmor"
  local start="" now pid ms=-1 stamp="$work/start-$1" frame="$work/frame.xwd"
  # The session's bus and its accessibility bus start first; the clock
  # starts when the program is executed.
  env -i PATH="$PATH" HOME="$home" DISPLAY="$display" GORVANE_STORE="$home/.ulmor" \
    GORVANE_API_KEY=bench-key GORVANE_BASE_URL=http://127.0.0.1:9 GORVANE_MODEL=worker \
    dbus-run-session -- sh -c 'gdbus call --session --dest org.a11y.Bus --object-path /org/a11y/bus \
        --method org.a11y.Bus.GetAddress >/dev/null 2>&1
      date +%s%N >"$0.tmp" && mv "$0.tmp" "$0"; exec "$@"' "$stamp" "$program" \
    >"$work/run-$1.log" 2>&1 &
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
  # The program runs under dbus-run-session: count the program's tree, not the bus.
  local top
  top=$(ps -o pid= --ppid "$pid" | while read -r p; do
    [ "$(cat "/proc/$p/comm" 2>/dev/null)" = "$(basename "$program" | cut -c1-15)" ] && echo "$p"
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

paints=()
memory=()
for i in 1 2 3 4 5; do
  read -r ms kb count < <(run_once "$i")
  echo "run $i: first paint ${ms} ms, idle PSS ${kb} kB over ${count} processes"
  if [ "$ms" -lt 0 ]; then
    echo "bench_window: the page was not drawn (log: $(tail -n 5 "$work/run-$i.log"))"
    exit 1
  fi
  [ "$i" -gt 1 ] && paints+=("$ms") && memory+=("$kb")
done
median() { printf '%s\n' "$@" | sort -n | awk '{a[NR] = $1} END {print a[int((NR + 1) / 2)]}'; }
echo "VARNOC_FIGURE|window first paint from start, warm median|$(median "${paints[@]}") ms|≤ 500 ms"
echo "VARNOC_FIGURE|window idle memory, PSS with WebKit processes, median|$(($(median "${memory[@]}") / 1024)) MB|≤ 150 MB"
