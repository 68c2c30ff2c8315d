// links: api app store llm llm_testing platform platform_testing
//
// The program's memory over many turns: 200 turns one after another through
// the local API's handler (in-memory client), the real turn runner and an
// in-process fake gateway, each a new conversation with a streamed reply of
// 50 deltas. The resident size (VmRSS of /proc/self/status) is read after
// turns 50, 100, 150 and 200; after the first 50 it should not grow. The fake
// gateway keeps a record of every request (a few kilobytes a turn), which is
// counted in the figure. Run in a release build: under AddressSanitizer the
// quarantine alone grows the resident size.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "desktop/internal/api/server.h"
#include "desktop/internal/app/runner.h"
#include "internal/llm/fake_gateway.h"
#include "internal/llm/http_provider.h"
#include "internal/store/store.h"
#include "platform/files.h"
#include "platform/http_testing.h"
#include "platform/json.h"

namespace {

// The resident size in KiB; 0 when it cannot be read.
long ResidentKib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return 0;
}

std::string TurnBody(const std::string& workspace, int turn) {
  platform::JsonWriter json;
  json.BeginObject().Key("prompt").String("turn " + std::to_string(turn));
  json.Key("workspace").String(workspace).Key("sessionId").String("").EndObject();
  return json.Take();
}

llm::FakeReply Reply() {
  std::vector<std::string> payloads;
  for (int i = 0; i < 50; i++) payloads.push_back(llm::ContentDelta("token "));
  payloads.push_back(llm::FinishDelta("stop"));
  payloads.push_back(llm::UsagePayload(10, 50));
  return llm::FakeReply::Events(payloads);
}

void BM_TurnsMemory(benchmark::State& state) {
  const int kTurns = 200;
  std::string dir = *platform::MakeTempDir("bench-turns-");
  std::string workspace = dir + "/work";
  (void)platform::MakeDirs(workspace, 0755);
  std::optional<store::Store> store;
  store.emplace(*store::Store::Open(dir + "/root"));
  {
    llm::FakeGateway gateway;
    llm::HTTPProviderOptions options;
    options.base_url = gateway.url();
    options.model = "bench-model";
    app::Runner runner;
    runner.store = &*store;
    runner.provider = std::make_shared<llm::HTTPProvider>(options);
    runner.model = options.model;
    std::shared_ptr<api::Server> server = api::New(*store, &runner);
    platform::Result<platform::HttpHandler> handler = server->Handler();
    if (!handler.ok()) {
      state.SkipWithError(handler.error().text().c_str());
      return;
    }
    std::vector<long> rss;
    for (auto _ : state) {
      for (int turn = 1; turn <= kTurns; turn++) {
        gateway.Enqueue(Reply(), "/chat/completions");
        auto stream = platform::StartHttp(
            *handler, platform::NewTestRequest("POST", "/api/turns", TurnBody(workspace, turn)));
        bool finished = false;
        int deltas = 0;
        while (std::optional<platform::SseEvent> event =
                   stream->NextEvent(std::chrono::seconds(30))) {
          if (event->name == "delta") deltas++;
          if (event->name == "done") {
            finished = true;
            break;
          }
        }
        stream->ReadAll();
        if (!finished || deltas == 0) {
          state.SkipWithError("a turn did not finish");
          break;
        }
        if (turn % 50 == 0) rss.push_back(ResidentKib());
      }
    }
    if (rss.size() == 4) {
      for (size_t i = 0; i < rss.size(); i++) {
        state.counters["rss_mib_after_" + std::to_string((i + 1) * 50)] =
            static_cast<double>(rss[i]) / 1024.0;
        std::printf("VARNOC_FIGURE|200 turns: RSS after turn %zu|%.1f MiB|%s\n", (i + 1) * 50,
                    static_cast<double>(rss[i]) / 1024.0,
                    i == 0 ? "(baseline)" : "no growth after turn 50");
      }
      std::printf("VARNOC_FIGURE|200 turns: RSS growth, turn 50 to 200|%+.1f MiB|\u2248 0\n",
                  static_cast<double>(rss[3] - rss[0]) / 1024.0);
      std::fflush(stdout);
    }
  }
  store.reset();
  (void)platform::RemoveAll(dir);
}
BENCHMARK(BM_TurnsMemory)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
