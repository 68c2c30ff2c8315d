# Sourced by the benchmark scripts: prints the ratio line that scripts/bench
# gathers into its table (see bench/ratio.h).
#   varnoc_ratio CASE TARGET RATIO...   "VARNOC_RATIO|CASE|min|median|TARGET"
varnoc_ratio() {
  local name=$1 target=$2
  shift 2
  printf '%s\n' "$@" | LC_ALL=C sort -g | LC_ALL=C awk -v name="$name" -v target="$target" '
    { r[NR] = $1 }
    END {
      if (NR == 0) exit
      med = NR % 2 ? r[(NR + 1) / 2] : (r[NR / 2] + r[NR / 2 + 1]) / 2
      printf "VARNOC_RATIO|%s|%.3f|%.3f|%s\n", name, r[1], med, target
    }'
}

# The seconds a command takes (its output discarded), in $varnoc_elapsed.
varnoc_time() {
  local start=$EPOCHREALTIME
  "$@" >/dev/null 2>&1 || true
  local end=$EPOCHREALTIME
  varnoc_elapsed=$(LC_ALL=C awk -v a="$start" -v b="$end" 'BEGIN { printf "%.6f", b - a }')
}
