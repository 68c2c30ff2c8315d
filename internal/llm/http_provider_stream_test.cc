// Stream of HTTPProvider against the fake gateway.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "internal/llm/fake_gateway.h"
#include "internal/llm/http_provider.h"
#include "internal/llm/service_error.h"
#include "internal/llm/stream_reader.h"
#include "platform/text.h"

namespace llm {
namespace {

using platform::Context;
using platform::Result;
using std::chrono::milliseconds;

// The model is left empty, so the body carries the model of the provider's options ("m" in this
// suite).
wire::Request UserRequest(const std::string& text) {
  wire::Request r;
  r.messages.push_back(session::Message{
      .role = std::string(session::kRoleUser), .content = {session::Text(text)}, .source = ""});
  return r;
}

Delta TextDelta(std::string text) { return Delta{.text = std::move(text), .reasoning = ""}; }

// No token source is set, so calls take the `base_url` route with the API key, which the first
// test sees as "Bearer key-1".
HTTPProviderOptions Options(const FakeGateway& gateway) {
  HTTPProviderOptions o;
  o.base_url = gateway.url();
  o.api_key = "key-1";
  o.model = "m";
  return o;
}

TEST(StreamTest, DeltasArriveWhileTheReplyStreams) {
  FakeGateway gateway;
  FakeReply reply = FakeReply::Events(
      {ReasoningDelta("think"), ContentDelta("Hel"), ContentDelta("lo"), UsagePayload(10, 2)});
  // Each piece after the first is written only once the test saw the one
  // before it: a reader that waited for the end would never get there.
  reply.pieces[1].wait_for_release = true;
  // The callback's release after "think" lets "Hel" go out and the one after "Hel" lets "lo" go
  // out. The usage piece is not held, so the release after "lo" has no marked piece to free.
  reply.pieces[2].wait_for_release = true;
  gateway.Enqueue(reply);

  // This limit turns a reader that holds deltas back into a failed call after 20 seconds; without
  // it the gateway and the reader would wait for one another forever.
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), std::chrono::seconds(20));
  std::vector<Delta> seen;
  HTTPProvider provider(Options(gateway));
  Result<Response> r = provider.Stream(ctx, UserRequest("hi"), [&](const Delta& d) {
    seen.push_back(d);
    gateway.Release();
  });
  cancel();
  ASSERT_TRUE(r.ok()) << r.error().text();
  // Four payloads give three reports: the usage payload fills `r->usage` and reaches the callback
  // as no delta.
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].reasoning, "think");
  EXPECT_EQ(seen[1].text, "Hel");
  EXPECT_EQ(seen[2].text, "lo");
  // The text increments are joined into a single block, "Hel" + "lo", and the reasoning increment
  // leaves no block in the message.
  EXPECT_EQ(r->message.content, std::vector<session::Block>{session::Text("Hello")});
  EXPECT_EQ(r->usage.uncached_input_tokens, 10);
  EXPECT_EQ(r->usage.output_tokens, 2);

  RecordedRequest got = gateway.LastRequest();
  EXPECT_EQ(got.path, "/chat/completions");
  EXPECT_EQ(got.Header("Accept"), "text/event-stream");
  EXPECT_EQ(got.Header("Content-Type"), "application/json");
  EXPECT_EQ(got.Header("Authorization"), "Bearer key-1");
  EXPECT_EQ(got.body, R"({"model":"m","messages":[{"role":"user","content":"hi"}],"stream":true,)"
                      R"("stream_options":{"include_usage":true}})");
}

TEST(StreamTest, DeltasAreReportedWithLittleDelay) {
  FakeGateway gateway;
  gateway.Enqueue(FakeReply::Events({ContentDelta("a"), ContentDelta("b"), ContentDelta("c")},
                                    milliseconds(100)));
  std::vector<platform::Clock::time_point> times;
  auto start = platform::Clock::now();
  // The temporary provider lives until the end of this full expression, which includes the whole
  // blocking Stream call, so the callback runs while it still exists.
  Result<Response> r = HTTPProvider(Options(gateway))
                           .Stream(Context::Background(), UserRequest("x"),
                                   [&](const Delta&) { times.push_back(platform::Clock::now()); });
  ASSERT_TRUE(r.ok()) << r.error().text();
  ASSERT_EQ(times.size(), 3u);
  // The pieces are 100 ms apart: no report comes before its piece was
  // written, and the first is reported well before the last (a reply
  // reported only at its end would give them all at once). A report may come
  // late on a loaded machine, so only these lower bounds hold.
  EXPECT_GE(times[1] - start, milliseconds(100));
  EXPECT_GE(times[2] - start, milliseconds(200));
  // The first and last pieces are nominally 200 ms apart. Asking for 100 ms leaves room for a
  // first report that comes up to 100 ms late, while a reply reported at its end would show a gap
  // near 0.
  EXPECT_GE(times[2] - times[0], milliseconds(100));
}

TEST(StreamTest, BufferedAnswerToAStreamedRequest) {
  FakeGateway gateway;
  // A plain JSON answer to a streamed request takes the whole-reply path: its text arrives as one
  // delta and also as the content of the result.
  gateway.Enqueue(FakeReply::Json(ChatReply("all at once", 3, 4)));
  std::vector<Delta> seen;
  Result<Response> r = HTTPProvider(Options(gateway))
                           .Stream(Context::Background(), UserRequest("x"),
                                   [&](const Delta& d) { seen.push_back(d); });
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(seen, std::vector<Delta>{TextDelta("all at once")});
  EXPECT_EQ(r->message.content, std::vector<session::Block>{session::Text("all at once")});
  EXPECT_EQ(r->usage.output_tokens, 4);

  // A tool-call reply reports nothing and is returned whole.
  gateway.Enqueue(FakeReply::Json(ToolCallReply("c1", "read", R"({"path":"a"})")));
  // Dropping the delta of the first call makes the emptiness check below speak for the tool-call
  // reply alone.
  seen.clear();
  r = HTTPProvider(Options(gateway))
          .Stream(Context::Background(), UserRequest("x"),
                  [&](const Delta& d) { seen.push_back(d); });
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_TRUE(seen.empty());
  EXPECT_EQ(r->message.content,
            std::vector<session::Block>{session::ToolCall("c1", "read", R"({"path":"a"})")});
}

TEST(StreamTest, ErrorEventEndsTheCall) {
  FakeGateway gateway;
  // The error event sits between two content frames, so the test sees both sides: "partial" is
  // reported before the failure, and "never" must not be reported after it.
  gateway.Enqueue(FakeReply::RawStream(
      {SseData(ContentDelta("partial")),
       SseEvent("error", R"({"code":"context_length_exceeded","message":"too long"})"),
       SseData(ContentDelta("never"))}));
  std::vector<Delta> seen;
  Result<Response> r = HTTPProvider(Options(gateway))
                           .Stream(Context::Background(), UserRequest("x"),
                                   [&](const Delta& d) { seen.push_back(d); });
  ASSERT_FALSE(r.ok());
  const ServiceError* se = FindServiceError(r.error());
  ASSERT_NE(se, nullptr);
  // The gateway's code "context_length_exceeded" is mapped to "context_limit", and the error text
  // is the fixed sentence for that code, not the "too long" of the event.
  EXPECT_EQ(se->code, "context_limit");
  EXPECT_FALSE(se->Retryable());
  EXPECT_EQ(r.error().text(),
            "Varnoc AI: This conversation exceeds the model context limit. Reduce the context "
            "before continuing.");
  EXPECT_EQ(seen, std::vector<Delta>{TextDelta("partial")});
}

TEST(StreamTest, CancellationMidStreamEndsTheCallAtOnce) {
  FakeGateway gateway;
  FakeReply reply = FakeReply::Events({ContentDelta("first")}, milliseconds(0), false);
  reply.hold_open = true;  // nothing more comes, and the answer never ends
  gateway.Enqueue(reply);

  // Not a structured binding: clang 14 cannot capture one in a lambda.
  auto [ctx, cancel_call] = Context::WithCancel(Context::Background());
  platform::CancelFunc cancel = cancel_call;
  // Written by the canceller thread and read by the test after the join, which is what orders the
  // two accesses without a lock.
  platform::Clock::time_point cancelled_at;
  std::thread canceller;
  Result<Response> r =
      HTTPProvider(Options(gateway)).Stream(ctx, UserRequest("x"), [&](const Delta&) {
        // Starting the thread from the callback places the cancellation after the first delta, and
        // the 50 ms pause gives Stream time to go back to waiting for data. The reply holds one
        // delta, so `canceller` is assigned once; assigning over a joinable std::thread would
        // terminate the process.
        canceller = std::thread([&, cancel = cancel] {
          std::this_thread::sleep_for(milliseconds(50));
          cancelled_at = platform::Clock::now();
          cancel();
        });
      });
  // Taken before the join, so the time spent waiting for the thread is not counted as delay of
  // Stream.
  auto returned_at = platform::Clock::now();
  // The join must come before the assertions: a failing ASSERT returns from the test, and
  // destroying a thread that is still joinable terminates the process. It also makes
  // `cancelled_at` readable.
  canceller.join();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), "llm: reading the stream: context canceled");
  EXPECT_TRUE(r.error().Is(platform::ErrCanceled()));
  EXPECT_LT(returned_at - cancelled_at, std::chrono::seconds(1));
}

// The context has no deadline here, so the limit of the configured client is what ends the call.
// The null callback shows that Stream can be used without a listener.
TEST(StreamTest, OverallLimitEndsAStalledStream) {
  FakeGateway gateway;
  FakeReply reply = FakeReply::Events({ContentDelta("first")}, milliseconds(0), false);
  reply.hold_open = true;
  gateway.Enqueue(reply);
  platform::HttpClientOptions client;
  // Long enough for the head to arrive on a loaded machine: the limit must
  // end the stream, not the wait for its head.
  client.timeout = milliseconds(2000);
  HTTPProviderOptions o = Options(gateway);
  o.client = std::make_shared<platform::HttpClient>(client);
  Result<Response> r = HTTPProvider(o).Stream(Context::Background(), UserRequest("x"), nullptr);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().Is(platform::ErrHttpTimeout())) << r.error().text();
  // The prefix proves that the limit struck while the body was being read, not while the call
  // waited for the head.
  EXPECT_TRUE(platform::StartsWith(r.error().text(), "llm: reading the stream: http: "));
}

TEST(StreamTest, MalformedFramesAndALineOverTheLimit) {
  FakeGateway gateway;
  // The two malformed frames are skipped and "ok" is still reported. The last line is "data: "
  // plus the full limit, so 6 bytes too long, and that ends the call with an error.
  gateway.Enqueue(FakeReply::RawStream({SseData("{broken"), SseData(R"({"choices":"no"})"),
                                        SseData(ContentDelta("ok")),
                                        "data: " + std::string(kStreamMaxLineBytes, 'x') + "\n"}));
  gateway.Enqueue(FakeReply::RawStream({SseData("{broken"), ": comment\n", SseData("[1]")}));
  std::vector<Delta> seen;
  HTTPProvider provider(Options(gateway));
  Result<Response> r = provider.Stream(Context::Background(), UserRequest("x"),
                                       [&](const Delta& d) { seen.push_back(d); });
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), "llm: reading the stream: line too long");
  EXPECT_EQ(seen, std::vector<Delta>{TextDelta("ok")});

  // The second queued reply has two unusable frames and a comment. Skipping them leaves nothing,
  // which is an error and not an empty reply.
  r = provider.Stream(Context::Background(), UserRequest("x"), nullptr);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), "llm: the stream contained no usable frames");
}

}  // namespace
}  // namespace llm
