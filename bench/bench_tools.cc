// links: tools platform
//
// Speed of the glob and grep tools on a generated folder tree.
//
//   bench_tools                         run the benchmarks on a small tree
//   bench_tools --make-tree DIR FILES   write a tree of FILES files below DIR
//   bench_tools --grep ROOT PATTERN     run the grep tool once, print its text
//   bench_tools --glob ROOT PATTERN     run the glob tool once, print its text
//   bench_tools --compare RUNS OURS THEIRS LINE...
//                                       run the shell commands OURS and THEIRS
//                                       RUNS times each, interleaved, and print
//                                       one ratio line per LINE (see Compare)
//
// The tree mixes text files of a few kilobytes in folders of about twenty
// files, three levels deep, with some binary files (a zero byte near the
// start) and a ".git" folder in every hundredth folder. The rare word
// "quixotrelm" appears in about one text file of 2,000 (and in binary files and
// .git folders, where it must not be found); ".rs" files are one in five.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

extern char** environ;

#include "internal/tools/search_tools.h"
#include "platform/files.h"
#include "platform/json.h"

namespace {

constexpr const char* kRareWord = "quixotrelm";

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

const char* const kWords[] = {"alpha", "beta",   "gamma", "delta",   "return", "struct",
                              "impl",  "fn",     "let",   "mut",     "self",   "match",
                              "value", "buffer", "index", "string",  "error",  "result",
                              "{",     "}",      "(x);",  "// note", "0x1f",   "println!"};

std::string TextFile(Rng& rng, bool rare) {
  std::string text;
  size_t size = 300 + rng.Below(2700);
  size_t rare_line = rare ? rng.Below(20) : SIZE_MAX;
  for (size_t line = 0; text.size() < size; ++line) {
    size_t words = 2 + rng.Below(10);
    for (size_t w = 0; w < words; ++w) {
      if (w > 0) text += ' ';
      text += kWords[rng.Below(sizeof kWords / sizeof kWords[0])];
    }
    if (line == rare_line) text += std::string(" ") + kRareWord;
    text += '\n';
  }
  return text;
}

bool Write(const std::string& path, const std::string& data) {
  if (!platform::WriteFile(path, data, 0644).ok()) {
    std::fprintf(stderr, "cannot write %s\n", path.c_str());
    return false;
  }
  return true;
}

// Writes `files` files below `root`; returns false on a write failure.
bool MakeTree(const std::string& root, int files) {
  Rng rng(20240611);
  const char* const exts[] = {".rs", ".txt", ".py", ".c", ".md"};
  int written = 0;
  for (int a = 0; written < files; ++a) {
    for (int b = 0; b < 25 && written < files; ++b) {
      for (int c = 0; c < 20 && written < files; ++c) {
        std::string dir =
            root + "/m" + std::to_string(a) + "/s" + std::to_string(b) + "/p" + std::to_string(c);
        if (!platform::MakeDirs(dir, 0755).ok()) return false;
        int folder = (a * 25 + b) * 20 + c;
        if (folder % 100 == 7) {
          std::string git = dir + "/.git";
          if (!platform::MakeDirs(git + "/objects/ab", 0755).ok()) return false;
          if (!Write(git + "/HEAD", "ref: refs/heads/main\n")) return false;
          if (!Write(git + "/objects/ab/cdef.rs", std::string(kRareWord) + "\n")) return false;
        }
        for (int f = 0; f < 20 && written < files; ++f, ++written) {
          std::string name = dir + "/f" + std::to_string(f) + exts[rng.Below(5)];
          if (written % 500 == 3) {
            std::string binary = "0123456789";
            binary += '\0';
            binary += std::string(" ") + kRareWord + "\n";
            if (!Write(name, binary)) return false;
            continue;
          }
          if (!Write(name, TextFile(rng, rng.Below(2000) == 0))) return false;
        }
      }
    }
  }
  return true;
}

std::string RunTool(tools::Tool& tool, const std::string& pattern) {
  platform::JsonWriter w;
  w.BeginObject().Key("pattern").String(pattern).EndObject();
  auto r = tool.Execute(platform::Context::Background(), w.str());
  if (!r.ok()) return "error: " + r.error().text();
  return r->content.empty() ? "" : r->content[0].text;
}

int RunOnce(bool grep, const char* root, const char* pattern) {
  auto ws = tools::NewWorkspace(root);
  if (!ws.ok()) {
    std::fprintf(stderr, "%s\n", ws.error().text().c_str());
    return 1;
  }
  std::string text;
  if (grep) {
    tools::GrepTool tool(*ws);
    text = RunTool(tool, pattern);
  } else {
    tools::GlobTool tool(*ws);
    text = RunTool(tool, pattern);
  }
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fputc('\n', stdout);
  return 0;
}

// One run of a shell command, its output thrown away.
struct Sample {
  double ms = 0;
  double rss_kb = 0;  // peak resident memory of the command and what it waited for
};

bool RunShell(const std::string& command, Sample* out) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  const char* argv[] = {"/bin/sh", "-c", command.c_str(), nullptr};
  auto start = std::chrono::steady_clock::now();
  pid_t pid;
  int rc = posix_spawn(&pid, "/bin/sh", &actions, nullptr, const_cast<char**>(argv), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return false;
  int status = 0;
  struct rusage usage;
  if (::wait4(pid, &status, 0, &usage) != pid) return false;
  auto stop = std::chrono::steady_clock::now();
  out->ms = std::chrono::duration<double, std::milli>(stop - start).count();
  out->rss_kb = static_cast<double>(usage.ru_maxrss);
  return true;
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  size_t n = v.size();
  return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// Runs the two commands in turns (which goes first alternates) and prints,
// for each line "KIND|case name|target":
//   time   the time ratios ours/theirs of the pairs of runs, min and median;
//   worst  the slowest of our runs against the slowest of theirs, then
//          against the median of theirs;
//   rss    the peak-memory ratios ours/theirs of the pairs, min and median;
//   rss64  our peak memory against 64 MB, smallest and median.
// Each as "VARNOC_RATIO|case name|min|median|target", after a line of the
// measured values.
int Compare(int runs, const std::string& ours, const std::string& theirs,
            const std::vector<std::string>& lines) {
  std::vector<Sample> a(runs), b(runs);
  for (int i = 0; i < runs; ++i) {
    bool ok = i % 2 == 0 ? RunShell(ours, &a[i]) && RunShell(theirs, &b[i])
                         : RunShell(theirs, &b[i]) && RunShell(ours, &a[i]);
    if (!ok) {
      std::fprintf(stderr, "cannot run the commands\n");
      return 1;
    }
  }
  std::vector<double> ms_a, ms_b, rss_a, rss_b, time_ratio, rss_ratio, rss_cap;
  for (int i = 0; i < runs; ++i) {
    ms_a.push_back(a[i].ms);
    ms_b.push_back(b[i].ms);
    rss_a.push_back(a[i].rss_kb);
    rss_b.push_back(b[i].rss_kb);
    time_ratio.push_back(a[i].ms / b[i].ms);
    rss_ratio.push_back(a[i].rss_kb / b[i].rss_kb);
    rss_cap.push_back(a[i].rss_kb / (64 * 1024));
  }
  auto max_of = [](const std::vector<double>& v) { return *std::max_element(v.begin(), v.end()); };
  auto min_of = [](const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); };
  for (const std::string& line : lines) {
    size_t bar = line.find('|');
    size_t bar2 = bar == std::string::npos ? bar : line.find('|', bar + 1);
    if (bar2 == std::string::npos) {
      std::fprintf(stderr, "a line is KIND|case name|target: %s\n", line.c_str());
      return 1;
    }
    std::string kind = line.substr(0, bar);
    std::string name = line.substr(bar + 1, bar2 - bar - 1);
    std::string target = line.substr(bar2 + 1);
    double lo = 0, mid = 0;
    if (kind == "time") {
      lo = min_of(time_ratio), mid = Median(time_ratio);
      std::printf("%s: ours %.1f ms, theirs %.1f ms (medians of %d)\n", name.c_str(), Median(ms_a),
                  Median(ms_b), runs);
    } else if (kind == "worst") {
      lo = max_of(ms_a) / max_of(ms_b), mid = max_of(ms_a) / Median(ms_b);
      std::printf("%s: ours worst %.1f ms median %.1f ms, theirs worst %.1f ms median %.1f ms\n",
                  name.c_str(), max_of(ms_a), Median(ms_a), max_of(ms_b), Median(ms_b));
    } else if (kind == "rss") {
      lo = min_of(rss_ratio), mid = Median(rss_ratio);
      std::printf("%s: ours %.1f MB, theirs %.1f MB (medians of %d)\n", name.c_str(),
                  Median(rss_a) / 1024, Median(rss_b) / 1024, runs);
    } else if (kind == "rss64") {
      lo = min_of(rss_cap), mid = Median(rss_cap);
      std::printf("%s: ours %.1f MB median, %.1f MB most\n", name.c_str(), Median(rss_a) / 1024,
                  max_of(rss_a) / 1024);
    } else {
      std::fprintf(stderr, "unknown kind %s\n", kind.c_str());
      return 1;
    }
    std::printf("VARNOC_RATIO|%s|%.2f|%.2f|%s\n", name.c_str(), lo, mid, target.c_str());
  }
  std::fflush(stdout);
  return 0;
}

class SmallTree {
 public:
  static const std::string& Root() {
    static SmallTree tree;
    return tree.root_;
  }

 private:
  SmallTree() {
    root_ = *platform::MakeTempDir("bench-tools-");
    MakeTree(root_, 5000);
  }
  ~SmallTree() { (void)platform::RemoveAll(root_); }
  std::string root_;
};

void BM_GrepRareWord(benchmark::State& state) {
  auto ws = tools::NewWorkspace(SmallTree::Root());
  tools::GrepTool tool(*ws);
  for (auto _ : state) benchmark::DoNotOptimize(RunTool(tool, kRareWord));
}
BENCHMARK(BM_GrepRareWord)->Unit(benchmark::kMillisecond);

void BM_GrepRegex(benchmark::State& state) {
  auto ws = tools::NewWorkspace(SmallTree::Root());
  tools::GrepTool tool(*ws);
  for (auto _ : state) benchmark::DoNotOptimize(RunTool(tool, "qu[a-z]+relm\\b"));
}
BENCHMARK(BM_GrepRegex)->Unit(benchmark::kMillisecond);

void BM_GrepAlternation(benchmark::State& state) {
  auto ws = tools::NewWorkspace(SmallTree::Root());
  tools::GrepTool tool(*ws);
  for (auto _ : state) benchmark::DoNotOptimize(RunTool(tool, "zqxjvk|struct77 void77"));
}
BENCHMARK(BM_GrepAlternation)->Unit(benchmark::kMillisecond);

void BM_GrepManyHits(benchmark::State& state) {
  auto ws = tools::NewWorkspace(SmallTree::Root());
  tools::GrepTool tool(*ws);
  for (auto _ : state) benchmark::DoNotOptimize(RunTool(tool, "struct"));
}
BENCHMARK(BM_GrepManyHits)->Unit(benchmark::kMillisecond);

void BM_GlobExtension(benchmark::State& state) {
  auto ws = tools::NewWorkspace(SmallTree::Root());
  tools::GlobTool tool(*ws);
  for (auto _ : state) benchmark::DoNotOptimize(RunTool(tool, "**/*.rs"));
}
BENCHMARK(BM_GlobExtension)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::strcmp(argv[1], "--make-tree") == 0) {
    return MakeTree(argv[2], std::atoi(argv[3])) ? 0 : 1;
  }
  if (argc == 4 && std::strcmp(argv[1], "--grep") == 0) return RunOnce(true, argv[2], argv[3]);
  if (argc == 4 && std::strcmp(argv[1], "--glob") == 0) return RunOnce(false, argv[2], argv[3]);
  if (argc >= 6 && std::strcmp(argv[1], "--compare") == 0) {
    return Compare(std::max(1, std::atoi(argv[2])), argv[3], argv[4],
                   std::vector<std::string>(argv + 5, argv + argc));
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
