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
// for a first command and 5 ms for a later one; the exit status is 1 when a
// median exceeds its target, 2 when commands cannot be confined here.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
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
  confinement->reset();
  (void)platform::RemoveAll(*dir);
  return status;
}
