// links: api app store llm llm_testing platform platform_testing
//
// The local API's costs, measured through the real turn runner and the
// server's handler with the in-memory client (no sockets on the API side):
//   BM_ApiDeltaLatency      the time from the fake gateway's write of one delta
//                           frame to the arrival of the "delta" frame of the
//                           local API's stream (counters: mean, p50, p99 in
//                           microseconds), beside the engine's own part, which
//                           BM_DeltaLatency of bench_sse measures
//   BM_ApiReopen10kEvents   GET /api/sessions/{id} of a conversation of 10,000
//                           events (load, session view, JSON), beside
//                           store::Project::Load of the same file
// Each prints a VARNOC_FIGURE line for the table of scripts/bench.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "bench/session_events.h"
#include "desktop/internal/api/server.h"
#include "desktop/internal/app/runner.h"
#include "internal/llm/fake_gateway.h"
#include "internal/llm/http_provider.h"
#include "internal/store/store.h"
#include "platform/files.h"
#include "platform/http_testing.h"
#include "platform/json.h"
#include "platform/url.h"

namespace {

using Clock = std::chrono::steady_clock;

// The fields are split by '|', so a name, unit or target must not contain one. The target is only
// printed as text: nothing here compares the value with it.
void PrintFigure(const std::string& name, double value, const char* unit, const char* target) {
  std::printf("VARNOC_FIGURE|%s|%.3f %s|%s\n", name.c_str(), value, unit, target);
  std::fflush(stdout);
}

// Takes its own copy, so sorting leaves the caller's samples in order. The index is n * percent /
// 100 rounded down: 1,000 samples at 99 give index 990, and 9 samples at 50 give index 4, the
// middle one. percent must stay below 100, since 100 would index one past the end. No samples give
// 0.
double Percentile(std::vector<double> values, int percent) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  return values[values.size() * static_cast<size_t>(percent) / 100];
}

struct TempStore {
  TempStore() {
    dir = *platform::MakeTempDir("bench-api-");
    workspace = dir + "/work";
    (void)platform::MakeDirs(workspace, 0755);
    store.emplace(*store::Store::Open(dir + "/root"));
  }
  ~TempStore() { (void)platform::RemoveAll(dir); }
  std::string dir;
  std::string workspace;
  // An optional, so that the constructor can first make dir and then open the store inside it.
  std::optional<store::Store> store;
};

std::string TurnBody(const std::string& workspace, const std::string& prompt) {
  platform::JsonWriter json;
  json.BeginObject().Key("prompt").String(prompt).Key("workspace").String(workspace);
  json.Key("sessionId").String("").EndObject();
  return json.Take();
}

// Runs in lockstep: the gateway holds each delta after the first until the client has received the
// one before it. So one delta is in flight at a time, and a sample holds the cost of its own
// passage, not time spent queued behind earlier deltas.
void BM_ApiDeltaLatency(benchmark::State& state) {
  const int kDeltas = 200;
  TempStore temp;
  llm::FakeGateway gateway;
  llm::HTTPProviderOptions options;
  options.base_url = gateway.url();
  options.model = "bench-model";
  app::Runner runner;
  runner.store = &*temp.store;
  runner.provider = std::make_shared<llm::HTTPProvider>(options);
  runner.model = options.model;
  std::shared_ptr<api::Server> server = api::New(*temp.store, &runner);
  platform::Result<platform::HttpHandler> handler = server->Handler();
  if (!handler.ok()) {
    state.SkipWithError(handler.error().text().c_str());
    return;
  }

  std::vector<double> micros;
  for (auto _ : state) {
    // Sized up front, because the before_write hooks hold a reference to it and fill it by index
    // while the turn runs. It must outlive the reply's last delta.
    std::vector<Clock::time_point> written(kDeltas);
    llm::FakeReply reply = llm::FakeReply::Events({});
    reply.pieces.clear();
    for (int i = 0; i < kDeltas; i++) {
      llm::FakePiece piece;
      piece.data = llm::SseData(llm::ContentDelta("token "));
      // The first delta goes out unasked. Releases are sent only after an arrival, so if it waited
      // too, the turn would never start moving.
      piece.wait_for_release = i > 0;
      // Stamps the moment just before the write, so the sample includes the write itself. i is
      // captured by value because each hook needs its own index.
      piece.before_write = [&written, i] { written[i] = Clock::now(); };
      reply.pieces.push_back(std::move(piece));
    }
    llm::FakePiece done;
    done.data = std::string(llm::kSseDone);
    reply.pieces.push_back(std::move(done));
    // Queued before the request starts, so the reply is ready when the turn asks the provider.
    gateway.Enqueue(std::move(reply));

    auto stream = platform::StartHttp(
        *handler, platform::NewTestRequest("POST", "/api/turns", TurnBody(temp.workspace, "hi")));
    int seen = 0;
    bool finished = false;
    while (std::optional<platform::SseEvent> event = stream->NextEvent(std::chrono::seconds(30))) {
      if (event->name == "delta") {
        // Pairs the nth delta frame with the nth piece, which relies on the server sending one
        // frame for each piece, in order.
        micros.push_back(
            std::chrono::duration<double, std::micro>(Clock::now() - written[seen]).count());
        seen++;
        // 200 deltas need 199 releases, as the first did not wait. The last arrival releases
        // nothing, so no spare release is carried into the next iteration.
        if (seen < kDeltas) gateway.Release();
      } else if (event->name == "done") {
        finished = true;
        break;
      }
    }
    // Both checks are needed: a stream can end before "done", and a "done" can come after too few
    // deltas.
    if (!finished || seen != kDeltas) {
      state.SkipWithError("the turn's deltas did not all arrive");
      break;
    }
    // Reads what is left after "done" before the next iteration queues its reply and replaces the
    // time stamps.
    stream->ReadAll();
  }
  if (micros.empty()) return;
  double sum = 0;
  for (double m : micros) sum += m;
  state.counters["mean_us"] = sum / static_cast<double>(micros.size());
  state.counters["p50_us"] = Percentile(micros, 50);
  state.counters["p99_us"] = Percentile(micros, 99);
  // The samples are in microseconds and the figure in milliseconds: 850 becomes 0.850 ms.
  PrintFigure("delta latency, gateway write to API frame, p99", Percentile(micros, 99) / 1000.0,
              "ms", "\u2264 1 ms");
}
// The count is fixed: 5 turns of 200 deltas give 1,000 samples, enough for ten of them to lie at
// or above the p99 index.
BENCHMARK(BM_ApiDeltaLatency)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_ApiReopen10kEvents(benchmark::State& state) {
  const int kEvents = 10000;
  TempStore temp;
  platform::Result<store::Project> project = temp.store->Project(temp.workspace);
  // Written once, outside the timed loop, so the request and the plain load below read the same
  // stored session.
  if (!project.ok() || !project->Append("bench", bench::MakeEvents(kEvents)).ok()) {
    state.SkipWithError("could not write the session");
    return;
  }
  app::Runner runner;  // never asked: no turn starts
  runner.store = &*temp.store;
  std::shared_ptr<api::Server> server = api::New(*temp.store, &runner);
  platform::Result<platform::HttpHandler> handler = server->Handler();
  if (!handler.ok()) {
    state.SkipWithError(handler.error().text().c_str());
    return;
  }
  // The workspace is a path with slashes, so it is escaped to pass as one query value.
  const std::string target =
      "/api/sessions/bench?workspace=" + platform::QueryEscape(temp.workspace);
  std::vector<double> api_ms, load_ms;
  for (auto _ : state) {
    // Timed by hand, because the benchmark's own time for an iteration covers both the request and
    // the load. The two run back to back in each round, so slow spells of the machine tend to
    // touch both.
    Clock::time_point start = Clock::now();
    platform::TestHttpResult got =
        platform::DoHttp(*handler, platform::NewTestRequest("GET", target));
    api_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    if (got.status != 200) {
      state.SkipWithError("the session view failed");
      break;
    }
    start = Clock::now();
    platform::Result<session::Log> log = project->Load("bench");
    load_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    // The count is checked too, since a load that returned only part of the events would look
    // fast.
    if (!log.ok() || log->Len() != kEvents) {
      state.SkipWithError("the load failed");
      break;
    }
  }
  if (api_ms.empty()) return;
  state.counters["api_median_ms"] = Percentile(api_ms, 50);
  state.counters["load_median_ms"] = Percentile(load_ms, 50);
  PrintFigure("reopen 10,000 events: GET /api/sessions/{id}, median", Percentile(api_ms, 50), "ms",
              "\u2264 300 ms with the page's rendering");
  PrintFigure("reopen 10,000 events: Project::Load alone, median", Percentile(load_ms, 50), "ms",
              "(for comparison)");
}
// An odd count, so the median is a real middle sample: the fifth smallest of nine.
BENCHMARK(BM_ApiReopen10kEvents)->Unit(benchmark::kMillisecond)->Iterations(9);

}  // namespace

BENCHMARK_MAIN();
