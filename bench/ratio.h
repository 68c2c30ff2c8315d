// The ratio lines of the benchmark programs, which scripts/bench gathers into
// one table: "VARNOC_RATIO|<case>|<min ratio>|<median ratio>|<target>" on
// standard output, one per compared case.
#ifndef VARNOC_BENCH_RATIO_H_
#define VARNOC_BENCH_RATIO_H_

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

}  // namespace bench

#endif  // VARNOC_BENCH_RATIO_H_
