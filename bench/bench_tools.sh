#!/usr/bin/env bash
# Compares the grep tool with ripgrep and the glob tool with find and fd on a
# generated tree of 200,000 files (made here and removed after), and prints
# one line "VARNOC_RATIO|case|min|median|target" per timed case.
# Usage: bench/bench_tools.sh BUILD_DIR [FILES]
set -euo pipefail
build=${1:?usage: $0 BUILD_DIR [FILES]}
files=${2:-200000}
bin="$build/bench/bench_tools"
[ -x "$bin" ] || { echo "missing $bin (configure with -DVARNOC_BENCH=ON)" >&2; exit 1; }
for tool in rg fdfind find; do
  command -v "$tool" >/dev/null || { echo "$tool is not installed" >&2; exit 1; }
done

dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
tree="$dir/tree"
mkdir "$tree"
"$bin" --make-tree "$tree" "$files"
echo "tree: $(find "$tree" -type f | wc -l) files, $(du -sh "$tree" | cut -f1)"
word=quixotrelm
export LC_ALL=C

# Same hits: the grep tool against ripgrep, the glob tool against find and fd.
"$bin" --grep "$tree" "$word" | grep -v '^$' | sort >"$dir/ours.grep"
(cd "$tree" && rg -uu -n -g '!.git' "$word") | sort >"$dir/rg.grep" || true
if cmp -s "$dir/ours.grep" "$dir/rg.grep"; then
  echo "grep: same $(wc -l <"$dir/ours.grep") hits as rg"
else
  echo "grep: hits differ from rg"; diff "$dir/ours.grep" "$dir/rg.grep" | head -5; exit 1
fi
"$bin" --glob "$tree" '**/*.rs' >"$dir/ours.glob"
(cd "$tree" && find . -name .git -prune -o -name '*.rs' -print) | sed 's|^\./||' | sort >"$dir/find.glob"
(cd "$tree" && fdfind -u -g '*.rs' --exclude .git) | sort >"$dir/fd.glob"
shown=$(grep -c '\.rs$' "$dir/ours.glob")
omitted=$(sed -n 's/^(\([0-9]*\) items omitted.)$/\1/p' "$dir/ours.glob")
total=$((shown + ${omitted:-0}))
if [ "$total" = "$(wc -l <"$dir/find.glob")" ] && [ "$total" = "$(wc -l <"$dir/fd.glob")" ] &&
   cmp -s <(head -n "$shown" "$dir/ours.glob") <(head -n "$shown" "$dir/find.glob") &&
   cmp -s "$dir/find.glob" "$dir/fd.glob"; then
  echo "glob: same $total files as find and fd (the first $shown listed)"
else
  echo "glob: files differ from find/fd ($total, $(wc -l <"$dir/find.glob"), $(wc -l <"$dir/fd.glob"))"
  exit 1
fi

# Timings: each case runs our side and theirs in turns in one loop, so that
# the load of the machine falls on both alike. Ratios are ours/theirs.
runs=${BENCH_RUNS:-15}
alt='zqxjvk|struct77 void77'
many=struct
"$bin" --compare "$runs" "exec $bin --grep $tree $word" "exec rg -uu -n -g '!.git' $word $tree" \
  "time|grep rare literal vs rg|keep 0.73-0.77" \
  "rss|grep peak RSS rare literal vs rg|<= 2.0"
"$bin" --compare "$runs" "exec $bin --grep $tree '$alt'" "exec rg -uu -n -g '!.git' '$alt' $tree" \
  "time|grep alternation vs rg|<= 1.0"
"$bin" --compare 50 "exec $bin --grep $tree $many" "rg -uu -n -g '!.git' $many $tree | head -n 200" \
  "time|grep many hits vs rg piped to head -n 200|median <= 1.0" \
  "worst|grep many hits worst of 50 vs rg piped to head -n 200|<= 2.0 (min col: worst/worst, median col: worst/median)" \
  "rss64|grep many hits peak RSS vs 64 MB|<= 1.0"
"$bin" --compare "$runs" "exec $bin --glob $tree '**/*.rs'" \
  "exec find $tree -name .git -prune -o -name '*.rs' -print" \
  "time|glob **/*.rs vs find|keep 0.10-0.27"
