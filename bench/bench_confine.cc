// links: tools platform
//
// The time the command boundary adds to one short command.
//
//   bench_confine [RUNS]
//   bench_confine --args     print the bwrap arguments of one command
//
// Runs `true` and `git status` through the shell as the bash tool does
// (/bin/bash -o pipefail -c ...), in a small git repository, RUNS times each
// (default 101) unconfined and confined, interleaved, and prints the median
// wall time of each and what the boundary adds, for the first command of a
// sandbox (a new Confinement each time: the sandbox starts with it) and for
// a later command of one Confinement. The targets are at most 20 ms added
// for a first command and 5 ms for a later one. Then `true` as a sandbox's
// first command (its Confinement prepared and its sandbox started ahead, as
// while a turn's model answers) against a one-shot bwrap with the same
// namespaces, in the same run: the target is at most twice the one-shot;
// and, for comparison, a first command whose sandbox starts with it. The exit status is 1 when
// a median exceeds its target, 2 when commands cannot be confined here.
//
// Then the same on a large project (300,000 files in 30,000 folders) beside
// the small one, in the same run: what a later `true` and a turn's start
// (making the Confinement) add over the small project's: a later turn's, and
// the program's first in the project (the large one's is one run). The
// targets are 20 ms and 500 ms.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "internal/boundary/confinement.h"
#include "internal/tools/bash_tool.h"
#include "platform/confine.h"
#include "platform/files.h"
#include "platform/process.h"

namespace {

constexpr double kTargetFirstMs = 20.0;
constexpr double kTargetLaterMs = 5.0;
constexpr double kTargetLargeLaterMs = 20.0;
constexpr double kTargetLargeStartMs = 500.0;
constexpr int kLargeFolders = 30000;
constexpr int kLargeFilesPerFolder = 10;

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

double TimeOne(const platform::ProcessSpec& spec, const boundary::Confinement* confinement) {
  auto start = std::chrono::steady_clock::now();
  platform::Result<platform::ProcessOutcome> ran =
      confinement != nullptr ? confinement->Run(platform::Context::Background(), spec)
                             : platform::RunProcess(platform::Context::Background(), spec);
  auto end = std::chrono::steady_clock::now();
  if (!ran.ok() || ran->exit_code != 0) {
    std::fprintf(stderr, "command failed: %s\n",
                 ran.ok() ? ran->output.c_str() : ran.error().text().c_str());
    std::exit(3);
  }
  return std::chrono::duration<double, std::milli>(end - start).count();
}

std::string Load() { return platform::ReadFile("/proc/loadavg").value_or("?\n"); }

// A repository at `repo` with one commit and, ignored by git, 30,000 folders
// of 10 files each (about 30 top folders of about 1,000 folders each).
bool MakeLargeProject(const std::string& repo) {
  const std::string setup = "mkdir -p '" + repo + "' && cd '" + repo +
                            "' && git init -q && echo gen/ > .gitignore && git add .gitignore && "
                            "git -c user.name=b -c user.email=b@b commit -qm a";
  if (std::system(setup.c_str()) != 0) return false;
  int made = 0;
  for (int a = 0; made < kLargeFolders; ++a) {
    const std::string top = repo + "/gen/" + std::to_string(a);
    if (!platform::MakeDirs(top, 0755).ok()) return false;
    ++made;
    for (int b = 0; b < 30 && made < kLargeFolders; ++b) {
      const std::string mid = top + "/" + std::to_string(b);
      if (::mkdir(mid.c_str(), 0755) != 0) return false;
      ++made;
      for (int c = 0; c < 32 && made < kLargeFolders; ++c) {
        const std::string low = mid + "/" + std::to_string(c);
        if (::mkdir(low.c_str(), 0755) != 0) return false;
        ++made;
      }
    }
  }
  // The files, spread over every folder.
  std::vector<std::string> folders;
  std::vector<std::string> pending = {repo + "/gen"};
  while (!pending.empty()) {
    std::string dir = std::move(pending.back());
    pending.pop_back();
    for (const std::string& name : platform::ListDir(dir).value_or({})) {
      pending.push_back(dir + "/" + name);
    }
    if (dir != repo + "/gen") folders.push_back(std::move(dir));
  }
  for (const std::string& dir : folders) {
    for (int f = 0; f < kLargeFilesPerFolder; ++f) {
      const int fd = ::open((dir + "/f" + std::to_string(f) + ".txt").c_str(),
                            O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
      if (fd < 0) return false;
      ::close(fd);
    }
  }
  std::printf("large project: %zu folders, %zu files\n", folders.size(),
              folders.size() * kLargeFilesPerFolder);
  return true;
}

double TimeNew(const boundary::Confinement::Options& options) {
  auto start = std::chrono::steady_clock::now();
  platform::Result<std::shared_ptr<boundary::Confinement>> made =
      boundary::Confinement::New(options);
  auto end = std::chrono::steady_clock::now();
  if (!made.ok()) {
    std::fprintf(stderr, "%s\n", made.error().text().c_str());
    std::exit(3);
  }
  return std::chrono::duration<double, std::milli>(end - start).count();
}

// The large project's rows, against the small project `small` (whose
// Confinement is `small_confinement`); 1 when a median exceeds its target.
int LargeProjectRows(const std::string& dir, const std::string& small,
                     const boundary::Confinement* small_confinement, int runs) {
  const std::string large = dir + "/large";
  if (!MakeLargeProject(large)) {
    std::fprintf(stderr, "cannot make the large project\n");
    std::exit(3);
  }
  boundary::Confinement::Options small_options, large_options;
  small_options.root = small;
  large_options.root = large;
  // The program's first turn in the large project reads the whole tree;
  // later turns' starts read what changed since.
  const auto first_start = std::chrono::steady_clock::now();
  platform::Result<std::shared_ptr<boundary::Confinement>> large_confinement =
      boundary::Confinement::New(large_options);
  const double large_first =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - first_start)
          .count();
  if (!large_confinement.ok()) std::exit(3);
  auto spec_in = [](const std::string& root) {
    platform::ProcessSpec spec;
    spec.program = std::string(tools::kDefaultShell);
    spec.args = {"-o", "pipefail", "-c", "true"};
    spec.dir = root;
    spec.env = tools::ShellEnvironment();
    return spec;
  };
  const platform::ProcessSpec small_spec = spec_in(small), large_spec = spec_in(large);
  for (int i = 0; i < 5; ++i) {
    TimeOne(small_spec, small_confinement);
    TimeOne(large_spec, large_confinement->get());
  }
  std::vector<double> small_later, large_later, small_start, large_start;
  for (int i = 0; i < runs; ++i) {
    small_later.push_back(TimeOne(small_spec, small_confinement));
    large_later.push_back(TimeOne(large_spec, large_confinement->get()));
  }
  // A turn's start: fewer runs, each reads the whole tree.
  const int starts = std::max(1, std::min(runs, 11));
  for (int i = 0; i < starts; ++i) {
    small_start.push_back(TimeNew(small_options));
    large_start.push_back(TimeNew(large_options));
  }
  struct Row {
    const char* what;
    double small_ms, large_ms, target;
    int n;
  } rows[] = {
      {"later", Median(small_later), Median(large_later), kTargetLargeLaterMs, runs},
      {"start", Median(small_start), Median(large_start), kTargetLargeStartMs, starts},
      {"first start", Median(small_start), large_first, kTargetLargeStartMs, 1},
  };
  int status = 0;
  for (const Row& row : rows) {
    const double added = row.large_ms - row.small_ms;
    std::printf("large  %-11s small %7.2f ms  large %7.2f ms  added %7.2f ms  (median of %d)%s\n",
                row.what, row.small_ms, row.large_ms, added, row.n,
                added > row.target ? "  OVER the target" : "");
    std::printf(
        "VARNOC_FIGURE|confined large project, %s: added over a small one|%.2f ms|<= %.0f ms\n",
        row.what, added, row.target);
    if (added > row.target) status = 1;
  }
  large_confinement->reset();
  return status;
}

// The one-shot twin of a confined command: bwrap with the sandbox's own
// namespaces and flags (those of ConfinedArguments), the system shown
// read-only, and nothing else.
platform::ProcessSpec OneShotBwrap(const platform::ProcessSpec& command,
                                   const platform::ConfineSpec& confine) {
  platform::ProcessSpec spec = command;
  const std::vector<std::string> confined = platform::ConfinedArguments(command, confine);
  spec.program = "/usr/bin/bwrap";
  spec.args = {"--ro-bind", "/", "/", "--dev", "/dev", "--proc", "/proc", "--tmpfs", "/tmp"};
  for (size_t i = 0; i < confined.size(); ++i) {
    const std::string& arg = confined[i];
    if (arg.rfind("--unshare-", 0) == 0 || arg == "--disable-userns" ||
        arg == "--die-with-parent" || arg == "--new-session") {
      spec.args.push_back(arg);
    } else if (arg == "--cap-drop" && i + 1 < confined.size()) {
      spec.args.insert(spec.args.end(), {arg, confined[i + 1]});
    }
  }
  spec.args.push_back("--");
  spec.args.push_back(command.program);
  spec.args.insert(spec.args.end(), command.args.begin(), command.args.end());
  return spec;
}

// A sandbox's first command against the one-shot bwrap; 1 when it costs
// more than twice as much.
int FirstCommandRows(const boundary::Confinement::Options& options, const std::string& repo,
                     int runs) {
  constexpr double kTargetRatio = 2.0;
  platform::ProcessSpec spec;
  spec.program = std::string(tools::kDefaultShell);
  spec.args = {"-o", "pipefail", "-c", "true"};
  spec.dir = repo;
  spec.env = tools::ShellEnvironment();
  // The sandbox started with the command: where a person approves the
  // commands, only the verification runs confined.
  boundary::Confinement::Options cold_options = options;
  cold_options.registries = boundary::Confinement::Options::Registries::kWhenReached;
  std::vector<double> oneshot, first, cold;
  for (int i = 0; i < runs + 5; ++i) {
    platform::Result<std::shared_ptr<boundary::Confinement>> fresh =
        boundary::Confinement::New(options);
    platform::Result<std::shared_ptr<boundary::Confinement>> fresh_cold =
        boundary::Confinement::New(cold_options);
    if (!fresh.ok() || !fresh_cold.ok()) return 3;
    // Prepared, as while a turn's model answers, its sandbox started ahead
    // where commands run unasked.
    (*fresh)->WaitForPreparationForTesting();
    (*fresh_cold)->WaitForPreparationForTesting();
    const platform::ProcessSpec twin = OneShotBwrap(spec, (*fresh)->spec());
    const double b = TimeOne(twin, nullptr);
    const double f = TimeOne(spec, fresh->get());
    const double c = TimeOne(spec, fresh_cold->get());
    if (i < 5) continue;  // warm the caches first
    oneshot.push_back(b);
    first.push_back(f);
    cold.push_back(c);
  }
  const double ratio = Median(first) / Median(oneshot);
  std::printf(
      "true         first command %6.2f ms  one-shot bwrap %6.2f ms  ratio %4.2f  (median of "
      "%d)%s\n",
      Median(first), Median(oneshot), ratio, runs, ratio > kTargetRatio ? "  OVER the target" : "");
  std::printf("true         first command with its sandbox started for it %6.2f ms  ratio %4.2f\n",
              Median(cold), Median(cold) / Median(oneshot));
  std::printf(
      "VARNOC_FIGURE|confined true, first command with its sandbox started for it, against a "
      "one-shot bwrap|%.2f x|none\n",
      Median(cold) / Median(oneshot));
  std::printf(
      "VARNOC_FIGURE|confined true, first command against a one-shot bwrap|%.2f x|<= %.0f x\n",
      ratio, kTargetRatio);
  return ratio > kTargetRatio ? 1 : 0;
}

}  // namespace

int main(int argc, char** argv) {
  const bool print_args = argc > 1 && std::string(argv[1]) == "--args";
  const int runs = argc > 1 && !print_args ? std::max(1, std::atoi(argv[1])) : 101;
  const platform::ConfineSupport& support = platform::ConfinementSupport();
  std::printf("boundary: %s\n", support.summary.c_str());
  if (!support.available) return 2;

  platform::Result<std::string> dir = platform::MakeTempDir("bench-confine-");
  if (!dir.ok()) return 3;
  const std::string repo = *dir + "/repo";
  const std::string setup = "mkdir -p '" + repo + "' && cd '" + repo +
                            "' && git init -q && echo a > a.txt && git add a.txt && "
                            "git -c user.name=b -c user.email=b@b commit -qm a";
  if (std::system(setup.c_str()) != 0) return 3;

  boundary::Confinement::Options options;
  options.root = repo;
  platform::Result<std::shared_ptr<boundary::Confinement>> confinement =
      boundary::Confinement::New(options);
  if (!confinement.ok()) {
    std::fprintf(stderr, "%s\n", confinement.error().text().c_str());
    return 3;
  }

  if (print_args) {
    platform::ProcessSpec spec;
    spec.program = std::string(tools::kDefaultShell);
    spec.args = {"-c", "true"};
    spec.dir = repo;
    for (const std::string& arg : platform::ConfinedArguments(spec, (*confinement)->spec())) {
      std::printf("%s ", arg.c_str());
    }
    std::printf("\n");
    return 0;
  }

  std::printf("load before: %s", Load().c_str());
  int status = 0;
  for (const char* command : {"true", "git status"}) {
    platform::ProcessSpec spec;
    spec.program = std::string(tools::kDefaultShell);
    spec.args = {"-o", "pipefail", "-c", command};
    spec.dir = repo;
    spec.env = tools::ShellEnvironment();
    std::vector<double> plain, first, later;
    for (int i = 0; i < 5; ++i) {  // warm the caches first
      TimeOne(spec, nullptr);
      TimeOne(spec, confinement->get());
    }
    for (int i = 0; i < runs; ++i) {
      plain.push_back(TimeOne(spec, nullptr));
      later.push_back(TimeOne(spec, confinement->get()));
      // A sandbox's first command: the Confinement is made before it (at
      // a turn's start), the sandbox starts with the command.
      platform::Result<std::shared_ptr<boundary::Confinement>> fresh =
          boundary::Confinement::New(options);
      if (!fresh.ok()) return 3;
      (*fresh)->WaitForPreparationForTesting();  // prepared while the model answers
      first.push_back(TimeOne(spec, fresh->get()));
    }
    struct Row {
      const char* what;
      const std::vector<double>& times;
      double target;
    } rows[] = {{"first", first, kTargetFirstMs}, {"later", later, kTargetLaterMs}};
    for (const Row& row : rows) {
      const double added = Median(row.times) - Median(plain);
      std::printf(
          "%-12s %-5s unconfined %6.2f ms  confined %6.2f ms  added %6.2f ms  (median of %d)%s\n",
          command, row.what, Median(plain), Median(row.times), added, runs,
          added > row.target ? "  OVER the target" : "");
      std::printf("VARNOC_FIGURE|confined %s, %s command: added|%.2f ms|<= %.0f ms\n", command,
                  row.what, added, row.target);
      if (added > row.target) status = 1;
    }
  }
  if (int first = FirstCommandRows(options, repo, runs); first != 0) status = first;
  if (LargeProjectRows(*dir, repo, confinement->get(), runs) != 0) status = 1;
  std::printf("load after: %s", Load().c_str());
  confinement->reset();
  (void)platform::RemoveAll(*dir);
  return status;
}
