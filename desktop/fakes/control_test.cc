/*
 * Checks the decoding of scripted replies on its own, then the whole control path over real
 * loopback connections. In the server tests one HTTP client posts scripts to the control server,
 * and further clients play the program under test by calling the fakes' own addresses. Both sides
 * share one Fakes object, so what the control server queues there decides the answers, and the
 * requests the fakes record can be read back through it. The control server is bound first, then
 * run on its own thread, and stopped and joined at the end.
 */
#include "desktop/fakes/control.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <string>
#include <thread>

namespace fakes {
namespace {

// The text must be valid JSON, since the result is dereferenced without a check of ok().
platform::Json Parse(const std::string& text) { return *platform::ParseJson(text); }

TEST(DecodeReplyTest, Cases) {
  struct Case {
    const char* spec;
    int status;
    const char* content_type;
    const char* body;
    size_t pieces;
    const char* first_piece;
    bool hold_open;
  };
  // A string event goes into its frame as it stands, an object is written as JSON. Two events and
  // the closing [DONE] frame make 3 pieces; one event with "done" false makes 1.
  const Case cases[] = {
      {R"({"body":{"data":[{"id":"m1"}]}})", 200, "application/json", R"({"data":[{"id":"m1"}]})",
       0, "", false},
      {R"({"status":429,"body":"slow"})", 429, "application/json", "slow", 0, "", false},
      {R"({"events":["{\"a\":1}",{"b":2}]})", 200, "text/event-stream", "", 3,
       "data: {\"a\":1}\n\n", false},
      {R"({"events":[{"b":2}],"done":false,"holdOpen":true})", 200, "text/event-stream", "", 1,
       "data: {\"b\":2}\n\n", true},
      {R"({"pieces":[{"data":"x","waitForRelease":true}],"contentType":"text/plain"})", 200,
       "text/plain", "", 1, "x", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.spec);
    platform::Result<llm::FakeReply> reply = DecodeReply(Parse(c.spec));
    ASSERT_TRUE(reply.ok()) << reply.error().text();
    EXPECT_EQ(reply->status, c.status);
    EXPECT_EQ(reply->content_type, c.content_type);
    EXPECT_EQ(reply->body, c.body);
    ASSERT_EQ(reply->pieces.size(), c.pieces);
    // Cases without pieces have no element 0 to look at.
    if (c.pieces > 0) {
      EXPECT_EQ(reply->pieces[0].data, c.first_piece);
    }
    EXPECT_EQ(reply->hold_open, c.hold_open);
  }
  // Refused in turn: events that are not an array, a header value that is not a string, and a
  // description that is not an object.
  EXPECT_FALSE(DecodeReply(Parse(R"({"events":3})")).ok());
  EXPECT_FALSE(DecodeReply(Parse(R"({"headers":{"a":1}})")).ok());
  EXPECT_FALSE(DecodeReply(Parse("[]")).ok());
}

TEST(ControlServerTest, ScriptsBothFakesAndReportsTheirRequests) {
  Fakes fakes;
  ControlServer control(&fakes);
  platform::Result<int> port = control.Bind(0);
  ASSERT_TRUE(port.ok());
  // Run blocks until Stop, so it needs a thread of its own; the port is already known from Bind.
  std::thread serving([&] { control.Run(); });

  httplib::Client client("127.0.0.1", *port);
  auto post = [&](const char* path, const std::string& body) {
    httplib::Result r = client.Post(path, body, "application/json");
    // -1 means that no answer came, which no expected status can equal.
    return r ? r->status : -1;
  };
  EXPECT_EQ(post("/gateway/default", R"({"path":"/models","body":{"data":[]}})"), 200);
  EXPECT_EQ(post("/gateway/enqueue", R"({"path":"/chat/completions","events":[{"x":1}]})"), 200);
  EXPECT_EQ(post("/auth/enqueue", R"({"path":"/oauth/token","status":400,"body":{"error":"e"}})"),
            200);
  // An account answer must name its path, unlike a gateway reply.
  EXPECT_EQ(post("/auth/enqueue", R"({"status":200})"), 400);
  EXPECT_EQ(post("/gateway/enqueue", "not json"), 400);

  httplib::Client gateway(fakes.gateway().url());
  // The default was set for "/models", so the query string plays no part in finding it.
  httplib::Result models = gateway.Get("/models?x=1");
  ASSERT_TRUE(models);
  EXPECT_EQ(models->body, R"({"data":[]})");
  httplib::Result chat = gateway.Post("/chat/completions", "{}", "application/json");
  ASSERT_TRUE(chat);
  EXPECT_EQ(chat->body, "data: {\"x\":1}\n\ndata: [DONE]\n\n");
  httplib::Result other = gateway.Get("/other");
  ASSERT_TRUE(other);
  EXPECT_EQ(other->status, 500);

  httplib::Client accounts(fakes.account_service().url());
  httplib::Result token = accounts.Post("/oauth/token", "a=b", "application/x-www-form-urlencoded");
  ASSERT_TRUE(token);
  // This 400 is the scripted status of the queued answer, not a refusal.
  EXPECT_EQ(token->status, 400);

  httplib::Result recorded = client.Get("/gateway/requests");
  ASSERT_TRUE(recorded);
  platform::Json requests = Parse(recorded->body)["requests"];
  // The three are /models, /chat/completions and /other, in order of arrival: a request answered
  // with 500 is recorded too, while control requests are not.
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[1]["method"], "POST");
  EXPECT_EQ(requests[1]["path"], "/chat/completions");
  EXPECT_EQ(requests[1]["body"], "{}");
  httplib::Result auth_recorded = client.Get("/auth/requests");
  ASSERT_TRUE(auth_recorded);
  EXPECT_EQ(Parse(auth_recorded->body)["requests"][0]["body"], "a=b");

  // Stop must come before join, or join would wait forever on Run.
  control.Stop();
  serving.join();
}

TEST(ControlServerTest, AQueuedReplyWithAMatchWaitsForABodyThatContainsIt) {
  Fakes fakes;
  ControlServer control(&fakes);
  platform::Result<int> port = control.Bind(0);
  ASSERT_TRUE(port.ok());
  std::thread serving([&] { control.Run(); });

  httplib::Client client("127.0.0.1", *port);
  auto post = [&](const std::string& body) {
    httplib::Result r = client.Post("/gateway/enqueue", body, "application/json");
    return r ? r->status : -1;
  };
  // Queued in one order, asked for in another: each request takes the first
  // reply whose match text its body holds; a reply without one takes any.
  EXPECT_EQ(post(R"({"match":"task-a-","body":"for a, first"})"), 200);
  EXPECT_EQ(post(R"({"match":"task-b-","body":"for b"})"), 200);
  EXPECT_EQ(post(R"({"match":"task-a-","body":"for a, second"})"), 200);
  EXPECT_EQ(post(R"({"body":"for anyone"})"), 200);
  EXPECT_EQ(post(R"({"match":3,"body":"x"})"), 400);

  httplib::Client gateway(fakes.gateway().url());
  auto ask = [&](const std::string& body) {
    httplib::Result r = gateway.Post("/chat/completions", body, "application/json");
    return r ? r->body : "no answer";
  };
  // The queue is a-first, b, a-second, anyone. Task b passes over a-first; task c later passes
  // over a-second and takes the reply without a match.
  EXPECT_EQ(ask(R"({"branch":"task-b-1"})"), "for b");
  EXPECT_EQ(ask(R"({"branch":"task-a-1"})"), "for a, first");
  EXPECT_EQ(ask(R"({"branch":"task-c-1"})"), "for anyone");
  EXPECT_EQ(ask(R"({"branch":"task-a-1"})"), "for a, second");
  // Nothing left for b: the default answer.
  httplib::Result none =
      gateway.Post("/chat/completions", R"({"branch":"task-b-1"})", "application/json");
  ASSERT_TRUE(none);
  // Task c used up the reply for anyone, which would otherwise have answered here.
  EXPECT_EQ(none->status, 500);

  control.Stop();
  serving.join();
}

}  // namespace
}  // namespace fakes
