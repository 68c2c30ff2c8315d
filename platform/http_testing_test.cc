/*
 * Tests the in-memory client itself with handlers that pause at known points, so that partial
 * answers, time-outs and cancelling can be seen from the reading side. Atomic flags carry state
 * between the test and the handler's thread.
 */
#include "platform/http_testing.h"

#include <gtest/gtest.h>

#include <atomic>

namespace platform {
namespace {

TEST(TestResponseTest, ReadsFlushedFramesOneByOne) {
  // Holds the handler between its first flush and its later writes.
  std::atomic<bool> second{false};
  HttpHandler handler = [&](ResponseWriter& w, ServerRequest& r) {
    w.headers().Set("Content-Type", "text/event-stream");
    w.WriteHeader(200);
    (void)w.Write("event: started\ndata: {\"id\":1}\n\n");
    (void)w.Flush();
    while (!second) std::this_thread::yield();
    (void)w.Write("event: delta\ndata: {\"text\":\"a\"}\n\n");
    (void)w.Write("data: x\ndata: y\n\n");
  };
  auto stream = StartHttp(handler, NewTestRequest("POST", "/api/turns", "{}"));
  EXPECT_EQ(stream->Status(), 200);
  EXPECT_EQ(stream->Headers().Get("content-type"), "text/event-stream");
  std::optional<SseEvent> first = stream->NextEvent();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->name, "started");
  EXPECT_EQ(first->data, "{\"id\":1}");
  // A time-out is the expected result: the handler is spinning and has flushed no second frame.
  EXPECT_FALSE(stream->NextEvent(std::chrono::milliseconds(20)));
  second = true;
  // The last two frames are never flushed and arrive as one chunk when the handler returns;
  // NextEvent takes them apart.
  std::optional<SseEvent> next = stream->NextEvent();
  ASSERT_TRUE(next);
  EXPECT_EQ(next->name, "delta");
  std::optional<SseEvent> last = stream->NextEvent();
  ASSERT_TRUE(last);
  EXPECT_EQ(last->name, "message");
  // Two data lines, "x" and "y", join without a separator.
  EXPECT_EQ(last->data, "xy");
  EXPECT_FALSE(stream->NextEvent());
  EXPECT_TRUE(stream->Finished());
}

TEST(TestResponseTest, CancelEndsTheRequestContextAndLaterWritesFail) {
  std::atomic<bool> write_failed{false};
  HttpHandler handler = [&](ResponseWriter& w, ServerRequest& r) {
    (void)w.Write("waiting");
    (void)w.Flush();
    // Blocks until Cancel ends the context, which makes the write that follows a late one.
    r.context.Wait();
    write_failed = !w.Write("late").ok();
  };
  auto stream = StartHttp(handler, NewTestRequest("GET", "/wait"));
  EXPECT_EQ(stream->NextChunk(), "waiting");
  EXPECT_FALSE(stream->Finished());
  stream->Cancel();
  EXPECT_TRUE(stream->Finished(std::chrono::seconds(10)));
  // Finished was true, so the handler has already stored its result.
  EXPECT_TRUE(write_failed);
}

TEST(NewTestRequestTest, SplitsQueryAndKeepsBodyPresence) {
  ServerRequest a = NewTestRequest("GET", "/api/projects?x=1&y=2");
  EXPECT_EQ(a.path, "/api/projects");
  EXPECT_EQ(a.raw_query, "x=1&y=2");
  EXPECT_FALSE(a.body.has_value());
  // An empty body still counts as present, unlike the omitted one above.
  ServerRequest b = NewTestRequest("POST", "/api/open", "");
  EXPECT_TRUE(b.body.has_value());
  EXPECT_EQ(b.raw_query, "");
}

}  // namespace
}  // namespace platform
