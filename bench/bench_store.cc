// links: store simdjson::simdjson
//
// The project store's costs: loading a session of 100,000 events, alone and
// against a baseline that reads the same file and parses it line by line with
// simdjson, interleaved (a VARNOC_RATIO line). Appending against a plain
// write+fsync loop is bench_store_append.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <simdjson.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "bench/ratio.h"
#include "bench/session_events.h"
#include "internal/session/encoding.h"
#include "internal/session/log.h"
#include "internal/store/store.h"
#include "platform/files.h"

namespace {

constexpr int kLoadEvents = 100000;

using bench::MakeEvents;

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

// The baseline: the file read in 64 KiB pieces into one buffer, every line
// found with memchr and parsed by simdjson in place.
size_t BaselineRecords(const std::string& path, simdjson::dom::parser& parser) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) std::abort();
  constexpr size_t kPiece = 64 << 10;
  std::vector<char> buf(kPiece + simdjson::SIMDJSON_PADDING);
  size_t have = 0, records = 0;
  for (;;) {
    if (buf.size() - have < kPiece + simdjson::SIMDJSON_PADDING) {
      buf.resize(have + kPiece + simdjson::SIMDJSON_PADDING);
    }
    ssize_t n = ::read(fd, buf.data() + have, kPiece);
    if (n < 0) std::abort();
    if (n == 0) break;
    have += static_cast<size_t>(n);
    const char* p = buf.data();
    const char* end = p + have;
    for (;;) {
      const char* nl = static_cast<const char*>(std::memchr(p, '\n', static_cast<size_t>(end - p)));
      if (nl == nullptr) break;
      size_t len = static_cast<size_t>(nl - p);
      if (len > 0) {
        simdjson::dom::element doc;
        if (parser.parse(p, len, false).get(doc)) std::abort();
        records++;
      }
      p = nl + 1;
    }
    have = static_cast<size_t>(end - p);
    std::memmove(buf.data(), p, have);
  }
  ::close(fd);
  return records;
}

void BM_StoreLoadVsSimdjson(benchmark::State& state) {
  TempProject tp;
  std::vector<session::Event> events = MakeEvents(kLoadEvents);
  if (!tp.project.Append("bench", events).ok()) state.SkipWithError("append failed");
  events.clear();
  const std::string path = tp.project.SessionPath("bench");
  simdjson::dom::parser parser;
  std::optional<platform::Result<session::Log>> loaded;
  bench::Ratio ratio;
  for (auto _ : state) {
    ratio = bench::ReportRatio(
        "store load of 100,000 events vs simdjson line by line", 11,
        [&] {
          if (BaselineRecords(path, parser) != kLoadEvents) std::abort();
        },
        [&] {
          loaded = tp.project.Load("bench");
          if (!loaded->ok() || (*loaded)->Len() != kLoadEvents) std::abort();
        },
        "\u2265 0.5",
        // The loaded log is freed outside the timing: a session is closed
        // long after it loaded.
        [&] { loaded.reset(); });
  }
  state.counters["min_ratio"] = ratio.min;
  state.counters["median_ratio"] = ratio.median;
}
BENCHMARK(BM_StoreLoadVsSimdjson)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
