#!/usr/bin/env bash
# Compares the line diff with `git diff --no-index` on the same pair of
# 2,000-line files. Usage: bench/diff_vs_git.sh BUILD_DIR
set -euo pipefail
build=${1:?usage: $0 BUILD_DIR}
bin="$build/bench/bench_diff"
[ -x "$bin" ] || { echo "missing $bin (configure with -DVARNOC_BENCH=ON)" >&2; exit 1; }
command -v hyperfine >/dev/null || { echo "hyperfine is not installed" >&2; exit 1; }

dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
"$bin" --write-pair "$dir"
echo "pair: $(wc -l <"$dir/old.txt") and $(wc -l <"$dir/new.txt") lines"

# git diff exits 1 when the files differ, hence --ignore-failure. The runs on
# two empty files measure what starting each program costs.
: >"$dir/empty_a"
: >"$dir/empty_b"
hyperfine --shell=none --warmup 5 --runs 40 --ignore-failure --export-json "$dir/result.json" \
  -n varnoc "$bin --diff $dir/old.txt $dir/new.txt" \
  -n git "git diff --no-index --no-color --no-ext-diff $dir/old.txt $dir/new.txt" \
  -n varnoc-start "$bin --diff $dir/empty_a $dir/empty_b" \
  -n git-start "git diff --no-index --no-color --no-ext-diff $dir/empty_a $dir/empty_b"

python3 - "$dir/result.json" <<'PY'
import json, sys
r = {x["command"]: x["mean"] * 1e3 for x in json.load(open(sys.argv[1]))["results"]}
print(f"varnoc {r['varnoc']:.2f} ms, git {r['git']:.2f} ms, "
      f"ratio varnoc/git {r['varnoc'] / r['git']:.2f}")
work_v = r['varnoc'] - r['varnoc-start']
work_g = r['git'] - r['git-start']
print(f"less start-up ({r['varnoc-start']:.2f} ms and {r['git-start']:.2f} ms): "
      f"varnoc {work_v:.2f} ms, git {work_g:.2f} ms")
PY
