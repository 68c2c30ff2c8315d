// Side-by-side measurements: our code against a baseline doing the same
// work, timed in interleaved rounds of one run so that machine noise falls on
// both alike.
//
// ReportRatio prints one line on stdout:
//   VARNOC_RATIO|<case>|<min ratio>|<median ratio>|<target>
// where a round's ratio is our throughput as a fraction of the baseline's
// (the baseline's time divided by ours, both in CPU time of the thread):
// 0.5 means half as fast.
#ifndef VARNOC_BENCH_RATIO_H_
#define VARNOC_BENCH_RATIO_H_

#include <time.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

namespace bench {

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
