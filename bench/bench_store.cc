// links: store
//
// The project store's costs: loading a session of 100,000 events. Appending
// against a plain write+fsync loop is bench_store_append.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "internal/session/log.h"
#include "internal/store/store.h"
#include "platform/files.h"

namespace {

constexpr int kLoadEvents = 100000;

// A conversation-like run of events: a user prompt, a reply calling a tool,
// the tool's result, repeated.
std::vector<session::Event> MakeEvents(int n) {
  session::Log log;
  std::vector<session::Event> events;
  events.reserve(n);
  for (int i = 0; i < n; ++i) {
    platform::Result<session::Event> e = [&]() -> platform::Result<session::Event> {
      switch (i % 3) {
        case 0:
          return log.Append(
              session::kUserMessage,
              session::Message{"user",
                               {session::Text("please look at file number " + std::to_string(i) +
                                              " and tell me what it does")},
                               "user"},
              session::AppendOp());
        case 1:
          return log.Append(session::kAssistantMessage,
                            session::Message{"assistant",
                                             {session::Text("Reading it."),
                                              session::ToolCall("call_" + std::to_string(i), "read",
                                                                "{\"path\":\"src/file" +
                                                                    std::to_string(i) + ".cc\"}")},
                                             ""},
                            session::AppendOp());
        default:
          return log.Append(session::kToolResult,
                            session::Message{"tool",
                                             {session::ToolResult("call_" + std::to_string(i - 1),
                                                                  std::string(300, 'x'), false)},
                                             "tool:read"},
                            session::AppendOp());
      }
    }();
    if (!e.ok()) std::abort();
    events.push_back(*e);
  }
  return events;
}

struct TempProject {
  TempProject() {
    dir = *platform::MakeTempDir("bench-store-");
    store.emplace(*store::Store::Open(dir + "/root"));
    project = *store->Project(dir + "/work");
  }
  ~TempProject() { (void)platform::RemoveAll(dir); }
  std::string dir;
  std::optional<store::Store> store;
  store::Project project;
};

void BM_StoreLoad100kEvents(benchmark::State& state) {
  TempProject tp;
  std::vector<session::Event> events = MakeEvents(kLoadEvents);
  if (!tp.project.Append("bench", events).ok()) state.SkipWithError("append failed");
  events.clear();
  int64_t bytes = 0;
  if (platform::Result<std::string> data = platform::ReadFile(tp.project.SessionPath("bench"))) {
    bytes = static_cast<int64_t>(data->size());
  }
  for (auto _ : state) {
    platform::Result<session::Log> log = tp.project.Load("bench");
    if (!log.ok() || log->Len() != kLoadEvents) state.SkipWithError("load failed");
    benchmark::DoNotOptimize(log);
  }
  state.SetItemsProcessed(state.iterations() * kLoadEvents);
  state.SetBytesProcessed(state.iterations() * bytes);
}
BENCHMARK(BM_StoreLoad100kEvents)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
