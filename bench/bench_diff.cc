// links: diff platform
//
// Line diff speed on pairs of 2,000-line and 20,000-line files.
//
//   bench_diff                         run the benchmarks
//   bench_diff --write-pair DIR [N]    write a pair of N lines (default 2,000) as
//                                      DIR/old.txt and DIR/new.txt
//   bench_diff --diff OLD NEW          diff two files once and print the condensed
//                                      diff (for comparison with git diff --no-index)
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "internal/diff/diff.h"
#include "platform/files.h"

namespace {

// A deterministic generator, so every run diffs the same pair.
class Rng {
 public:
  explicit Rng(uint64_t seed) : state_(seed) {}
  uint64_t Next() {
    state_ ^= state_ << 13;
    state_ ^= state_ >> 7;
    state_ ^= state_ << 17;
    return state_;
  }
  size_t Below(size_t n) { return static_cast<size_t>(Next() % n); }

 private:
  uint64_t state_;
};

std::string CodeLine(Rng& rng, size_t index) {
  static const char* kWords[] = {"int",    "value", "return",      "if",   "for",  "auto", "const",
                                 "result", "count", "std::string", "text", "size", "+",    "=",
                                 "(",      ")",     "{",           "}",    ";",    "lines"};
  std::string line(rng.Below(4) * 2, ' ');
  const size_t words = 2 + rng.Below(8);
  for (size_t w = 0; w < words; ++w) {
    if (w > 0) line += ' ';
    line += kWords[rng.Below(sizeof kWords / sizeof kWords[0])];
  }
  if (rng.Below(3) == 0) line += " // " + std::to_string(index);
  return line;
}

// The old file has `lines` lines; the new one changes about one line in
// twenty, deletes one in fifty and inserts one in fifty, so both keep
// about the same length.
struct Pair {
  std::string old_text;
  std::string new_text;
};

Pair MakePair(size_t lines) {
  Rng rng(0x9E3779B97F4A7C15ull);
  Pair p;
  size_t written = 0;
  for (size_t i = 0; i < lines; ++i) {
    std::string line = CodeLine(rng, i);
    p.old_text += line + "\n";
    const size_t roll = rng.Below(100);
    if (roll < 5) {
      p.new_text += CodeLine(rng, i + lines) + "\n";
      ++written;
    } else if (roll < 7) {
      // deleted
    } else if (roll < 9) {
      p.new_text += line + "\n" + CodeLine(rng, i + 2 * lines) + "\n";
      written += 2;
    } else {
      p.new_text += line + "\n";
      ++written;
    }
  }
  // Pad or cut the new file to the same number of lines.
  while (written < lines) {
    p.new_text += CodeLine(rng, written + 3 * lines) + "\n";
    ++written;
  }
  while (written > lines) {
    p.new_text.erase(p.new_text.rfind('\n', p.new_text.size() - 2) + 1);
    --written;
  }
  return p;
}

void BM_Lines2000(benchmark::State& state) {
  Pair p = MakePair(2000);
  for (auto _ : state) {
    auto lines = diff::Lines(p.old_text, p.new_text);
    benchmark::DoNotOptimize(lines);
  }
}
BENCHMARK(BM_Lines2000)->Unit(benchmark::kMillisecond);

void BM_Lines20000(benchmark::State& state) {
  Pair p = MakePair(20000);
  for (auto _ : state) {
    auto lines = diff::Lines(p.old_text, p.new_text);
    benchmark::DoNotOptimize(lines);
  }
}
BENCHMARK(BM_Lines20000)->Unit(benchmark::kMillisecond);

void BM_Condense2000(benchmark::State& state) {
  Pair p = MakePair(2000);
  auto lines = diff::Lines(p.old_text, p.new_text);
  for (auto _ : state) {
    auto condensed = diff::Condense(lines, 2);
    benchmark::DoNotOptimize(condensed);
  }
}
BENCHMARK(BM_Condense2000)->Unit(benchmark::kMicrosecond);

int WritePair(const std::string& dir, size_t lines) {
  Pair p = MakePair(lines);
  for (auto [name, text] : {std::pair{"old.txt", &p.old_text}, std::pair{"new.txt", &p.new_text}}) {
    auto st = platform::WriteFile(platform::JoinPath(dir, name), *text, 0644);
    if (!st.ok()) {
      std::fprintf(stderr, "%s\n", st.error().text().c_str());
      return 2;
    }
  }
  return 0;
}

int DiffFiles(const std::string& old_path, const std::string& new_path) {
  auto a = platform::ReadFile(old_path);
  auto b = platform::ReadFile(new_path);
  if (!a.ok() || !b.ok()) {
    std::fprintf(stderr, "%s\n", (!a.ok() ? a.error() : b.error()).text().c_str());
    return 2;
  }
  std::string out;
  for (const diff::Line& line : diff::Condense(diff::Lines(*a, *b), 3)) {
    static const char kMark[] = {' ', '+', '-', '@'};
    out += kMark[line.kind];
    out += line.text;
    out += '\n';
  }
  std::fwrite(out.data(), 1, out.size(), stdout);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if ((argc == 3 || argc == 4) && std::strcmp(argv[1], "--write-pair") == 0) {
    const long lines = argc == 4 ? std::atol(argv[3]) : 2000;
    if (lines < 1) return 2;
    return WritePair(argv[2], static_cast<size_t>(lines));
  }
  if (argc == 4 && std::strcmp(argv[1], "--diff") == 0) return DiffFiles(argv[2], argv[3]);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
