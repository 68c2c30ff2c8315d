// The ratio lines of the benchmark programs, which scripts/bench gathers into
// one table: "VARNOC_RATIO|<case>|<min ratio>|<median ratio>|<target>" on
// standard output, one per compared case.
#ifndef VARNOC_BENCH_RATIO_H_
#define VARNOC_BENCH_RATIO_H_

#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

namespace bench {

// Prints the ratio line of a case from the ratios of its rounds (ours over
// the baseline, so below 1 is faster).
inline void PrintRatio(const std::string& name, std::vector<double> ratios,
                       const std::string& target) {
  if (ratios.empty()) return;
  std::sort(ratios.begin(), ratios.end());
  const size_t n = ratios.size();
  const double median = n % 2 == 1 ? ratios[n / 2] : (ratios[n / 2 - 1] + ratios[n / 2]) / 2;
  std::printf("VARNOC_RATIO|%s|%.3f|%.3f|%s\n", name.c_str(), ratios.front(), median,
              target.c_str());
  std::fflush(stdout);
}

// Times `ours` and `baseline` in turns, `rounds` times, the one that goes
// first alternating, and gives the ratio of the two times of each round.
// Each function does one whole measured piece of work; set-up outside the
// timing goes in `prepare`, called before each timed call with true before
// `ours` and false before `baseline`.
inline std::vector<double> Interleaved(
    int rounds, const std::function<void()>& ours, const std::function<void()>& baseline,
    const std::function<void(bool ours)>& prepare = [](bool) {}) {
  auto time = [&](const std::function<void()>& work) {
    prepare(&work == &ours);
    const auto start = std::chrono::steady_clock::now();
    work();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  };
  std::vector<double> ratios;
  for (int round = 0; round < rounds; ++round) {
    double a, b;
    if (round % 2 == 0) {
      a = time(ours);
      b = time(baseline);
    } else {
      b = time(baseline);
      a = time(ours);
    }
    std::printf("round %d: ours %.3f ms, baseline %.3f ms, ratio %.3f\n", round + 1, a * 1e3,
                b * 1e3, a / b);
    ratios.push_back(a / b);
  }
  return ratios;
}

// Side-by-side measurements in CPU time: ReportRatio's ratio is our
// throughput as a fraction of the baseline's (the baseline's time divided by
// ours, both in CPU time of the thread), so 0.5 means half as fast.
struct Ratio {
  double min = 0;
  double median = 0;
};

// The CPU time of the calling thread (user and system: reads and page
// faults count), so that time spent waiting for a core on a busy machine
// counts on neither side.
inline double ThreadSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

inline double SecondsOf(const std::function<void()>& run) {
  double start = ThreadSeconds();
  run();
  return ThreadSeconds() - start;
}

// Runs `rounds` rounds, each timing the baseline and ours once (in turns
// of which goes first), after one untimed warm-up of each. `untimed`, when
// given, runs after each side of a round outside the timing (dropping what
// a side built).
inline Ratio ReportRatio(const std::string& name, int rounds, const std::function<void()>& baseline,
                         const std::function<void()>& ours, const std::string& target,
                         const std::function<void()>& untimed = nullptr) {
  auto timed = [&](const std::function<void()>& run) {
    double seconds = SecondsOf(run);
    if (untimed) untimed();
    return seconds;
  };
  timed(baseline);
  timed(ours);
  std::vector<double> ratios, base_times, our_times;
  for (int i = 0; i < rounds; ++i) {
    double base = 0, mine = 0;
    if (i % 2 == 0) {
      base = timed(baseline);
      mine = timed(ours);
    } else {
      mine = timed(ours);
      base = timed(baseline);
    }
    ratios.push_back(base / mine);
    base_times.push_back(base);
    our_times.push_back(mine);
  }
  std::sort(base_times.begin(), base_times.end());
  std::sort(our_times.begin(), our_times.end());
  // The times themselves go to stderr, beside the benchmark's own table.
  std::fprintf(stderr, "%s: median baseline %.2f ms, ours %.2f ms\n", name.c_str(),
               base_times[base_times.size() / 2] * 1e3, our_times[our_times.size() / 2] * 1e3);
  std::sort(ratios.begin(), ratios.end());
  Ratio r{ratios.front(), ratios[ratios.size() / 2]};
  std::printf("VARNOC_RATIO|%s|%.3f|%.3f|%s\n", name.c_str(), r.min, r.median, target.c_str());
  std::fflush(stdout);
  return r;
}

}  // namespace bench

#endif  // VARNOC_BENCH_RATIO_H_
