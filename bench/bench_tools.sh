#!/usr/bin/env bash
# Compares the grep tool with ripgrep and the glob tool with find and fd on a
# generated tree of 200,000 files (made here and removed after).
# Usage: bench/bench_tools.sh BUILD_DIR [FILES]
set -euo pipefail
build=${1:?usage: $0 BUILD_DIR [FILES]}
files=${2:-200000}
bin="$build/bench/bench_tools"
[ -x "$bin" ] || { echo "missing $bin (configure with -DVARNOC_BENCH=ON)" >&2; exit 1; }
for tool in hyperfine rg fdfind find; do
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

hyperfine --shell=none --warmup 2 --runs 10 --ignore-failure --export-csv "$dir/grep.csv" \
  -n grep-tool "$bin --grep $tree $word" \
  -n rg "rg -uu -n -g !.git $word $tree"
hyperfine --shell=none --warmup 2 --runs 10 --export-csv "$dir/glob.csv" \
  -n glob-tool "$bin --glob $tree **/*.rs" \
  -n find "find $tree -name .git -prune -o -name *.rs -print" \
  -n fd "fdfind -u -g *.rs --exclude .git . $tree"

mean() { awk -F, -v n="$2" '$1 == n { print $2 * 1000 }' "$1"; }
g=$(mean "$dir/grep.csv" grep-tool); r=$(mean "$dir/grep.csv" rg)
o=$(mean "$dir/glob.csv" glob-tool); f=$(mean "$dir/glob.csv" find); d=$(mean "$dir/glob.csv" fd)
awk -v g="$g" -v r="$r" -v o="$o" -v f="$f" -v d="$d" 'BEGIN {
  best = f < d ? f : d
  printf "grep tool %.1f ms, rg %.1f ms: ratio %.2f (target 1.5 or less)\n", g, r, g / r
  printf "glob tool %.1f ms, find %.1f ms, fd %.1f ms: ratio to the faster %.2f (target 1.5 or less)\n", o, f, d, o / best
}'
