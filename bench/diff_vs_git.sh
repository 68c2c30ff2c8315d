#!/usr/bin/env bash
# Compares the line diff with `git diff --no-index` on the same pair of
# 20,000-line files: the time of one whole program run each (start-up, reading
# both files, diffing, printing), the two in turns in one run, and the number
# of changed lines each shows. Usage: bench/diff_vs_git.sh BUILD_DIR [ROUNDS]
set -euo pipefail
build=${1:?usage: $0 BUILD_DIR [ROUNDS]}
rounds=${2:-21}
bin="$build/bench/bench_diff"
[ -x "$bin" ] || { echo "missing $bin (configure with -DVARNOC_BENCH=ON)" >&2; exit 1; }
command -v git >/dev/null || { echo "git is not installed" >&2; exit 1; }
export LC_ALL=C
. "$(dirname "$0")/ratio.bash"

dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
lines=20000
"$bin" --write-pair "$dir" "$lines"
echo "pair: $(wc -l <"$dir/old.txt") and $(wc -l <"$dir/new.txt") lines"

ours=("$bin" --diff "$dir/old.txt" "$dir/new.txt")
theirs=(git diff --no-index --no-color --no-ext-diff "$dir/old.txt" "$dir/new.txt")

# The size of each diff: changed lines shown.
"${ours[@]}" >"$dir/ours.diff"
changed_ours=$(grep -c '^[-+]' "$dir/ours.diff" || true)
changed_git=$("${theirs[@]}" --numstat | awk '{ print $1 + $2 }' || true)
echo "changed lines: varnoc $changed_ours, git $changed_git"

for _ in 1 2 3; do  # warm the cache
  varnoc_time "${ours[@]}"
  varnoc_time "${theirs[@]}"
done
ratios=()
for ((r = 0; r < rounds; r++)); do
  if ((r % 2 == 0)); then
    varnoc_time "${ours[@]}"; a=$varnoc_elapsed
    varnoc_time "${theirs[@]}"; b=$varnoc_elapsed
  else
    varnoc_time "${theirs[@]}"; b=$varnoc_elapsed
    varnoc_time "${ours[@]}"; a=$varnoc_elapsed
  fi
  ratio=$(awk -v a="$a" -v b="$b" 'BEGIN { printf "%.4f", a / b }')
  ratios+=("$ratio")
  echo "round $((r + 1)): varnoc $(awk -v a="$a" 'BEGIN { printf "%.2f", a * 1e3 }') ms," \
    "git $(awk -v b="$b" 'BEGIN { printf "%.2f", b * 1e3 }') ms, ratio $ratio"
done
varnoc_ratio "diff $lines lines: time vs git diff --no-index" "report only" "${ratios[@]}"
size=$(awk -v a="$changed_ours" -v b="$changed_git" 'BEGIN { printf "%.4f", a / b }')
varnoc_ratio "diff $lines lines: changed lines vs git" "1.0 or less" "$size"
