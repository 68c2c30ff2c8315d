// links: devuvovidu devuvovidu_testing
//
// The flexible wave's parallelism: a wave of three tasks beside a wave of
// one, with real git work trees and workers scripted through a fake gateway
// whose every reply takes 1 s (three model calls per worker: a write, a
// verify, the report). Workers that ran one after the other would make the
// three-task wave three times as long.
// Target: the three-task wave within 1.3x of the one-task wave.
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "bench/ratio.h"
#include "devuvovidu/devuvovidu.h"
#include "devuvovidu/wave_testing.h"

namespace {

constexpr int kRounds = 3;
constexpr std::chrono::milliseconds kReplyTime{1000};
const char kTarget[] = "within 1.3x of a one-task wave";

std::string Task(const std::string& id) {
  return R"({"summary":")" + id + R"(","role":"implementation","acceptance":["works"]})";
}

// One prepared wave: a project, its gateway and the ids to run.
struct Prepared {
  std::unique_ptr<devuvovidu::WaveProject> project;
  std::unique_ptr<devuvovidu::WaveGateway> gateway;
  std::vector<std::string> ids;
};

Prepared Prepare(int tasks) {
  Prepared p;
  std::vector<std::pair<std::string, std::string>> plan;
  for (int i = 0; i < tasks; ++i) p.ids.push_back("task" + std::string(1, char('a' + i)));
  for (const std::string& id : p.ids) plan.push_back({id, Task(id)});
  p.project = std::make_unique<devuvovidu::WaveProject>(plan);
  p.gateway = std::make_unique<devuvovidu::WaveGateway>(p.project->store());
  p.gateway->Delay(kReplyTime);
  for (const std::string& id : p.ids) {
    devuvovidu::ScriptedWorker w;
    w.writes = {{id + ".txt", id + "\n"}};
    w.checks = {"test -f " + id + ".txt"};
    p.gateway->Script(id, w);
  }
  p.project->Integration();
  return p;
}

void RunWave(Prepared& p) {
  auto result = p.gateway->runtime().runFlexibleWave(platform::Context(), p.ids);
  if (!result.ok() || result->is_error) {
    std::fprintf(stderr, "wave failed: %s\n",
                 result.ok() ? result->content.at(0).text.c_str() : result.error().text().c_str());
    std::exit(1);
  }
}

}  // namespace

int main() {
  if (platform::Status s = devuvovidu::Init(); !s.ok()) {
    std::fprintf(stderr, "%s\n", s.error().text().c_str());
    return 1;
  }
  Prepared three, one;
  double best_three = 1e9, best_one = 1e9;
  std::vector<double> ratios = bench::Interleaved(
      kRounds,
      [&] {
        auto start = std::chrono::steady_clock::now();
        RunWave(three);
        best_three = std::min(
            best_three,
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
      },
      [&] {
        auto start = std::chrono::steady_clock::now();
        RunWave(one);
        best_one = std::min(
            best_one,
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
      },
      [&](bool ours) {
        if (ours) {
          three = Prepare(3);
        } else {
          one = Prepare(1);
        }
      });
  std::printf(
      "wave of three tasks: %.2f s; wave of one task: %.2f s (best of %d, replies %lld ms)\n",
      best_three, best_one, kRounds, static_cast<long long>(kReplyTime.count()));
  bench::PrintRatio("flexible wave of 3 tasks vs 1 task, 1 s replies", ratios, kTarget);
  return 0;
}
