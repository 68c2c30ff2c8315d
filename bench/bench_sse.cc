// links: llm llm_testing simdjson::simdjson
//
// The event-stream reader of gateway replies.
//
//   BM_StreamReaderVsSimdjson  the reader against a baseline that splits the
//                              same bytes at line feeds (memchr) and parses
//                              each data payload with simdjson, interleaved;
//                              prints a VARNOC_RATIO line
//   BM_StreamReaderThroughput  reads a 10 MB stream shaped like a recorded
//                              reply (reasoning and text deltas of a few
//                              words, tool-call fragments, keep-alive
//                              comments, usage), from memory, in 16 KiB pieces
//   BM_DeltaLatency            the time from the fake gateway's write of one
//                              delta frame to the delta callback, over
//                              loopback through the whole HTTP client
//                              (counters: mean, p50, p99 in microseconds)
#include <benchmark/benchmark.h>
#include <simdjson.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "bench/ratio.h"
#include "internal/llm/fake_gateway.h"
#include "internal/llm/http_provider.h"
#include "internal/llm/stream_reader.h"
#include "platform/http_client.h"

namespace {

// A deterministic generator, so every run reads the same stream.
class Rng {
 public:
  explicit Rng(uint64_t seed) : state_(seed) {}
  uint64_t Next() {
    state_ ^= state_ << 13;
    state_ ^= state_ >> 7;
    state_ ^= state_ << 17;
    return state_;
  }

 private:
  uint64_t state_;
};

std::string Words(Rng& rng) {
  static const char* kWords[] = {"the ",  "file ",  "reads ", "config", "ured ",
                                 "value", ", and ", "then ",  "é",      "\n",
                                 "`x` ",  "so ",    "that ",  "tests ", "pass"};
  std::string out;
  int n = 1 + static_cast<int>(rng.Next() % 4);
  for (int i = 0; i < n; i++) out += kWords[rng.Next() % std::size(kWords)];
  return out;
}

// About `bytes` of a stream: reasoning and text deltas, fragments of eight
// tool calls' arguments, keep-alive comments, and a final usage frame.
std::string RecordedStream(size_t bytes) {
  static const char* kArgWords[] = {"alpha ", "beta ", "gamma ", "delta ", "x", "42 "};
  Rng rng(42);
  std::string out;
  out.reserve(bytes + 4096);
  out += ": connected\n\n";
  for (int index = 0; index < 8; index++) {
    out += llm::SseData(
        llm::ToolCallDelta(index, "call-" + std::to_string(index), "write", "{\"content\": \""));
  }
  while (out.size() < bytes) {
    uint64_t kind = rng.Next() % 100;
    if (kind < 30) {
      out += llm::SseData(llm::ReasoningDelta(Words(rng)));
    } else if (kind < 90) {
      out += llm::SseData(llm::ContentDelta(Words(rng)));
    } else if (kind < 99) {
      out += llm::SseData(llm::ToolCallDelta(static_cast<int>(rng.Next() % 8), "", "",
                                             kArgWords[rng.Next() % std::size(kArgWords)]));
    } else {
      out += ": keep-alive\n\n";
    }
  }
  for (int index = 0; index < 8; index++) {
    out += llm::SseData(llm::ToolCallDelta(index, "", "", "\"}"));
  }
  out += llm::SseData(llm::FinishDelta("tool_calls"));
  out += llm::SseData(llm::UsagePayload(12000, 3000));
  out += llm::kSseDone;
  return out;
}

void BM_StreamReaderThroughput(benchmark::State& state) {
  const std::string stream = RecordedStream(10 << 20);
  size_t deltas = 0;
  for (auto _ : state) {
    platform::StringBodyReader body(stream, 16 << 10);
    deltas = 0;
    auto r = llm::ConsumeStream(body, [&](const llm::Delta&) { deltas++; });
    if (!r.ok() || r->message.content.size() != 9) {
      state.SkipWithError(r.ok() ? "unexpected reply" : r.error().text().c_str());
      break;
    }
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * stream.size()));
  state.counters["deltas"] = static_cast<double>(deltas);
  state.counters["MB"] = static_cast<double>(stream.size()) / 1e6;
}
BENCHMARK(BM_StreamReaderThroughput)->Unit(benchmark::kMillisecond);

// The baseline: every line found with memchr, every data payload parsed by
// simdjson straight from the (padded) stream bytes.
size_t BaselineFrames(const simdjson::padded_string& stream, simdjson::dom::parser& parser) {
  size_t frames = 0;
  const char* p = stream.data();
  const char* end = p + stream.size();
  while (p < end) {
    const char* nl = static_cast<const char*>(std::memchr(p, '\n', static_cast<size_t>(end - p)));
    if (nl == nullptr) nl = end;
    std::string_view line(p, static_cast<size_t>(nl - p));
    p = nl + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.substr(0, 5) != "data:") continue;
    std::string_view payload = line.substr(5);
    while (!payload.empty() && payload.front() == ' ') payload.remove_prefix(1);
    if (payload == "[DONE]") break;
    simdjson::dom::element doc;
    if (parser.parse(payload.data(), payload.size(), false).get(doc)) std::abort();
    frames++;
  }
  return frames;
}

void BM_StreamReaderVsSimdjson(benchmark::State& state) {
  const std::string stream = RecordedStream(10 << 20);
  const simdjson::padded_string padded(stream);
  simdjson::dom::parser parser;
  size_t frames = 0, deltas = 0;
  std::optional<platform::StringBodyReader> body;
  body.emplace(stream, 16 << 10);
  bench::Ratio ratio;
  for (auto _ : state) {
    ratio = bench::ReportRatio(
        "SSE reader throughput vs memchr + simdjson", 15,
        [&] { frames = BaselineFrames(padded, parser); },
        [&] {
          deltas = 0;
          auto r = llm::ConsumeStream(*body, [&](const llm::Delta&) { deltas++; });
          if (!r.ok() || r->message.content.size() != 9) std::abort();
        },
        "\u2265 0.5",
        // A fresh body for the next round, outside the timing: the copy of
        // the stream into it is the benchmark's, not the reader's.
        [&] { body.emplace(stream, 16 << 10); });
  }
  state.counters["min_ratio"] = ratio.min;
  state.counters["median_ratio"] = ratio.median;
  state.counters["frames"] = static_cast<double>(frames);
  state.counters["deltas"] = static_cast<double>(deltas);
}
BENCHMARK(BM_StreamReaderVsSimdjson)->Unit(benchmark::kMillisecond)->Iterations(1);

void BM_DeltaLatency(benchmark::State& state) {
  const int kDeltas = 200;
  llm::FakeGateway gateway;
  llm::HTTPProviderOptions options;
  options.base_url = gateway.url();
  llm::HTTPProvider provider(options);
  wire::Request request;
  request.messages.push_back(
      session::Message{.role = "user", .content = {session::Text("x")}, .source = ""});

  std::vector<double> micros;
  for (auto _ : state) {
    // Each delta is written only after the one before it was reported, so
    // every measurement is one write crossing an idle connection.
    std::vector<std::chrono::steady_clock::time_point> written(kDeltas);
    llm::FakeReply reply = llm::FakeReply::Events({});
    reply.pieces.clear();
    for (int i = 0; i < kDeltas; i++) {
      llm::FakePiece piece;
      piece.data = llm::SseData(llm::ContentDelta("token "));
      piece.wait_for_release = i > 0;
      piece.before_write = [&written, i] { written[i] = std::chrono::steady_clock::now(); };
      reply.pieces.push_back(std::move(piece));
    }
    llm::FakePiece done;
    done.data = std::string(llm::kSseDone);
    reply.pieces.push_back(std::move(done));
    gateway.Enqueue(std::move(reply));
    int seen = 0;
    auto r = provider.Stream(platform::Context::Background(), request, [&](const llm::Delta&) {
      auto now = std::chrono::steady_clock::now();
      micros.push_back(std::chrono::duration<double, std::micro>(now - written[seen]).count());
      seen++;
      if (seen < kDeltas) gateway.Release();
    });
    if (!r.ok() || seen != kDeltas) {
      state.SkipWithError(r.ok() ? "deltas missing" : r.error().text().c_str());
      break;
    }
  }
  if (micros.empty()) return;
  std::sort(micros.begin(), micros.end());
  double sum = 0;
  for (double m : micros) sum += m;
  state.counters["mean_us"] = sum / static_cast<double>(micros.size());
  state.counters["p50_us"] = micros[micros.size() / 2];
  state.counters["p99_us"] = micros[micros.size() * 99 / 100];
  state.counters["deltas"] = static_cast<double>(micros.size());
}
BENCHMARK(BM_DeltaLatency)->Unit(benchmark::kMillisecond)->Iterations(10);

}  // namespace

BENCHMARK_MAIN();
