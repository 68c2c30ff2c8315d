/*
 * Checks how the server starts, steers, interrupts and ends turns, with a scripted runner in place
 * of a real agent. A test installs a script, posts a body to the turn route and reads server-sent
 * events from the open response; the id in the first event's data is what the steer and interrupt
 * routes take. The script has to be installed before the turn that should run it is started.
 * Scripts run alongside the test body, so the two are kept in step with gates and with the
 * runner's own waits. Limits of 10 to 30 seconds only keep a broken run from hanging, while waits
 * of 100 ms check that nothing more arrives.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "desktop/internal/api/runner_testing.h"
#include "desktop/internal/api/server_testing.h"
#include "desktop/internal/api/turn.h"
#include "platform/json.h"
#include "re2/re2.h"

namespace api {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// Adds helpers for reading streams and scripting turns to the route fixture. Reading consumes:
// after Expect has taken "started", Events gives only what follows it.
class TurnsTest : public RouteTest {
 protected:
  // Every event of a stream up to its end.
  static std::vector<platform::SseEvent> Events(platform::TestResponse& stream) {
    std::vector<platform::SseEvent> events;
    // The 20 seconds are granted to each event anew, not to the stream as a whole.
    while (std::optional<platform::SseEvent> e = stream.NextEvent(seconds(20))) {
      events.push_back(*e);
    }
    return events;
  }

  // The stream's next event, which must be `name`; gives its data.
  static std::string Expect(platform::TestResponse& stream, std::string_view name) {
    std::optional<platform::SseEvent> e = stream.NextEvent(seconds(20));
    if (!e) {
      // An ASSERT macro returns without a value, so it cannot be used in a helper that returns a
      // string. The failure is recorded and the caller goes on with empty data.
      ADD_FAILURE() << "no event, expected " << name;
      return "";
    }
    // An event of another name fails the test but is still consumed, and its data is returned all
    // the same.
    EXPECT_EQ(e->name, name) << e->data;
    return e->data;
  }

  // Turns whose task returns only once the turn is cancelled and `gate`
  // opens, like a runner that records its end after an interrupt. The
  // script keeps a copy of the gate: a stopped turn's task may still be
  // winding down when the test's body, and its gate, are gone.
  void ReturnAfterCancelAnd(const Gate& gate) {
    // The result is the context's own error, so the turn ends as a cancellation and not as a plain
    // failure. The bounded wait lets the task finish even if a test never opens the gate.
    runner_.SetScript([gate](const platform::Context& ctx, const TurnRequest&, Sink&) {
      ctx.Wait();
      gate.WaitFor(seconds(20));
      return platform::Result<TurnResult>(ctx.Err());
    });
  }

  // The id of the turn whose "started" data is `data`.
  static std::string TurnID(const std::string& data) {
    platform::Result<platform::Json> json = platform::ParseJson(data);
    // Data that is no JSON or has no id gives an empty string, so a failed start shows up in the
    // caller's later checks.
    if (!json.ok() || !json->contains("turnId")) return "";
    return (*json)["turnId"].get<std::string>();
  }
};

TEST_F(TurnsTest, StreamsAScriptedTurnFrameByFrame) {
  runner_.SetScript(ScriptedRunner::Deltas({"Hel", "lo"}));
  auto stream = StartTurn(TurnBody("s1"));
  ASSERT_EQ(stream->Status(), 200);
  platform::HttpHeaders headers = stream->Headers();
  EXPECT_EQ(headers.Get("Content-Type"), "text/event-stream");
  EXPECT_EQ(headers.Get("Cache-Control"), "no-cache");
  EXPECT_EQ(headers.Get("Connection"), "keep-alive");
  EXPECT_EQ(headers.Get("X-Accel-Buffering"), "no");
  // One flush per frame: each chunk the client sees is one whole frame.
  std::vector<std::string> chunks;
  while (std::optional<std::string> chunk = stream->NextChunk(seconds(20))) {
    chunks.push_back(*chunk);
  }
  // Whole frames are compared, blank line included. The text of "done" is the deltas joined: "Hel"
  // and "lo" give "Hello".
  std::vector<std::string> frames = {
      "event: started\ndata: {\"turnId\":\"turn-1\",\"sessionId\":\"s1\"}\n\n",
      "event: delta\ndata: {\"text\":\"Hel\"}\n\n",
      "event: delta\ndata: {\"text\":\"lo\"}\n\n",
      "event: done\ndata: "
      "{\"text\":\"Hello\",\"steps\":1,\"toolCalls\":0,\"cacheHit\":0,\"stopped\":false}\n\n",
  };
  EXPECT_EQ(chunks, frames);
  ASSERT_EQ(runner_.requests().size(), 1u);
  const TurnRequest sent = runner_.requests()[0];
  EXPECT_EQ(sent.prompt, "hi");
  EXPECT_EQ(sent.workspace, workspace_);
  EXPECT_EQ(sent.session_id, "s1");
  // Each turn needs a steering queue, since the steer route reaches the running agent through it.
  EXPECT_NE(sent.steering, nullptr);
}

TEST_F(TurnsTest, ChecksTheRequestInOrderAndRegistersNothing) {
  // 26 characters is the only length accepted for a connection id: the table below has 25 and 27
  // refused.
  std::string id26(26, 'a');
  // Eleven well-formed ids, so only their number can be at fault.
  std::string ids11 = "[";
  for (int i = 0; i < 11; ++i) ids11 += std::string(i ? "," : "") + "\"" + id26 + "\"";
  ids11 += "]";
  // Eleven ids that are also too short. They get the same answer as the well-formed eleven, which
  // shows that the count is checked before the form of each id.
  std::string short11 = "[";
  for (int i = 0; i < 11; ++i) short11 += std::string(i ? "," : "") + "\"x\"";
  short11 += "]";
  // Cases with this workspace get past the workspace check and fail on a later rule.
  const std::string w = "\"workspace\":\"/w\"";
  // Each row breaks a rule while passing those checked before it, so the message shows the order.
  // A project id of 81 characters is refused for its length; one of 80 passes and fails only for
  // want of a workspace. A prompt of three spaces counts as a prompt here and also gets as far as
  // the workspace check.
  struct Case {
    // No value sends no body at all, which differs from an empty one: the first is told that a
    // prompt is required, the second that the JSON ended too soon.
    std::optional<std::string> body;
    // The message as it stands inside the JSON answer, so quotes within it carry their backslash.
    std::string error;
  } cases[] = {
      {"", "invalid request body: unexpected end of JSON input"},
      {"[1]", "invalid request body: json: cannot read array as a turn request"},
      {std::nullopt, "a prompt is required"},
      {"{}", "a prompt is required"},
      {"{\"prompt\":\"\",\"workspace\":\"\"}", "a prompt is required"},
      {"{\"prompt\":\"x\",\"mcpConnectionIds\":" + ids11 + "}",
       "invalid cloud workspace selection"},
      {"{\"prompt\":\"x\",\"mcpConnectionIds\":" + short11 + "}",
       "invalid cloud workspace selection"},
      {"{\"prompt\":\"x\",\"cloudProjectId\":\"" + std::string(81, 'p') + "\"}",
       "invalid cloud workspace selection"},
      {"{\"prompt\":\"x\",\"cloudAccountId\":\"" + std::string(81, 'a') + "\"}",
       "invalid cloud workspace selection"},
      {"{\"prompt\":\"x\",\"cloudProjectId\":\"" + std::string(80, 'p') + "\"}",
       "a workspace is required"},
      {"{\"prompt\":\"x\",\"mcpConnectionIds\":[\"" + std::string(25, 'a') + "\"]}",
       "invalid MCP connection selection"},
      {"{\"prompt\":\"x\",\"mcpConnectionIds\":[\"" + std::string(27, 'a') + "\"]}",
       "invalid MCP connection selection"},
      {"{\"prompt\":\"x\",\"mcpConnectionIds\":[\"" + std::string(25, 'a') + "/\"]}",
       "invalid MCP connection selection"},
      {"{\"prompt\":\"x\",\"mcpConnectionIds\":[\"" + std::string(25, 'a') + "\\\\\"]}",
       "invalid MCP connection selection"},
      {"{\"prompt\":\"x\",\"mcpConnectionIds\":[\"" + std::string(25, 'a') + "?\"]}",
       "invalid MCP connection selection"},
      {"{\"prompt\":\"x\",\"mcpConnectionIds\":[\"" + std::string(25, 'a') + "#\"]}",
       "invalid MCP connection selection"},
      {"{\"prompt\":\"x\",\"mcpConnectionIds\":[\"" + id26 + "\"]}", "a workspace is required"},
      {"{\"prompt\":\"   \"}", "a workspace is required"},
      {"{\"prompt\":\"x\"," + w + ",\"teamExecute\":true,\"planMode\":true}",
       "team execution requires team mode"},
      // The running app's address is a string (what it holds never refuses
      // the turn).
      {"{\"prompt\":\"x\"," + w + ",\"appUrl\":5173}",
       "invalid request body: json: cannot read number \\\"appUrl\\\" as a string"},
      {"{\"prompt\":\"x\"," + w + ",\"teamMode\":true,\"planMode\":true}",
       "Vidoririre RIV Ezov and read-only Plan mode cannot be combined"},
  };
  for (const Case& c : cases) {
    platform::TestHttpResult r = Post("/api/turns", c.body);
    EXPECT_EQ(r.status, 400) << c.body.value_or("(no body)");
    EXPECT_EQ(r.headers.Get("Content-Type"), "application/json");
    EXPECT_EQ(r.body, "{\"error\":\"" + c.error + "\"}\n") << c.body.value_or("(no body)");
  }
  // No refused request may reach the runner.
  EXPECT_TRUE(runner_.requests().empty());
  // Nothing was registered: the first turn still has the number 1.
  auto stream = StartTurn(TurnBody("s1"));
  EXPECT_EQ(TurnID(Expect(*stream, "started")), "turn-1");
}

TEST_F(TurnsTest, SessionIDsAndTurnNumbers) {
  // An empty session id makes the server give one of its own, "session-" followed by digits.
  auto first = StartTurn(TurnBody(""));
  std::string started = Expect(*first, "started");
  EXPECT_TRUE(RE2::FullMatch(started, R"(\{"turnId":"turn-1","sessionId":"session-\d+"\})"))
      << started;
  Events(*first);
  for (int n = 2; n <= 4; ++n) {
    auto next = StartTurn(TurnBody("kept as it is"));
    // The numbers run on across sessions: the generated session had turn 1, so this one has turns
    // 2 to 4. The session id comes back unchanged, spaces included.
    EXPECT_EQ(Expect(*next, "started"),
              "{\"turnId\":\"turn-" + std::to_string(n) + "\",\"sessionId\":\"kept as it is\"}");
    // The loop reuses one session, which holds one running turn at a time, so each stream is read
    // to its end before the next start.
    Events(*next);
  }
}

TEST_F(TurnsTest, RefusedWhileALocalRunLives) {
  server_->SetLocalRunning(true);
  platform::TestHttpResult r = Post("/api/turns", TurnBody("s1"));
  EXPECT_EQ(r.status, 409);
  EXPECT_EQ(r.headers.Get("Content-Type"), "application/json");
  EXPECT_EQ(r.body,
            "{\"error\":\"stop the local scheduled task before starting a coding turn\"}\n");
  EXPECT_TRUE(runner_.requests().empty());
  server_->SetLocalRunning(false);
  auto stream = StartTurn(TurnBody("s1"));
  // The refused start used up no number.
  EXPECT_EQ(TurnID(Expect(*stream, "started")), "turn-1");
}

TEST_F(TurnsTest, OneRunningTurnPerSessionUntilItsTaskReturns) {
  Gate gate;
  ReturnAfterCancelAnd(gate);
  auto stream = StartTurn(TurnBody("s 1"));
  std::string id = TurnID(Expect(*stream, "started"));
  // The session must be held by a task that is really running before the other starts are made.
  ASSERT_TRUE(runner_.WaitStarted(1, seconds(10)));

  const std::string busy = "{\"error\":\"this session already has a running turn\"}\n";
  struct Case {
    std::string workspace;
    std::string session;
    int status;
  } cases[] = {
      {workspace_, "s 1", 409},
      {workspace_ + "/.", "s 1", 409},  // the same folder spelled otherwise
      {dir_ + "/./work/", "s 1", 409},  //
      {workspace_, "s-1", 409},         // the same session file
      {workspace_, "s2", 200},          // another session
      {dir_ + "/other", "s 1", 200},    // another folder
  };
  // Started side by side: a refusal comes only after the wait for the
  // session's turn.
  std::vector<std::unique_ptr<platform::TestResponse>> others;
  for (const Case& c : cases) {
    platform::JsonWriter json;
    json.BeginObject().Key("prompt").String("x").Key("workspace").String(c.workspace);
    json.Key("sessionId").String(c.session).EndObject();
    others.push_back(StartTurn(json.Take()));
  }
  // The statuses are read in turn, but the waits behind the four refusals have run side by side,
  // so together they cost about 2 seconds and not 8.
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    EXPECT_EQ(others[i]->Status(), c.status) << c.workspace << " " << c.session;
    if (c.status == 409) {
      EXPECT_EQ(others[i]->ReadAll(), busy);
    } else {
      EXPECT_EQ(others[i]->NextEvent()->name, "started");
    }
  }

  EXPECT_EQ(Post("/api/turns/" + id + "/interrupt").status, 200);
  Expect(*stream, "interrupted");
  // The task still waits at the gate here, so the end of the stream cannot have come from its
  // return.
  EXPECT_FALSE(stream->NextEvent(milliseconds(100)));
  // The stream has ended, but the task has not returned: still busy, and
  // refused once the wait of 2 seconds is over.
  const auto asked = std::chrono::steady_clock::now();
  auto refused = StartTurn(TurnBody("s 1"));
  EXPECT_EQ(refused->Status(), 409);
  // The clock is read before the request is made, so the measured time covers the whole wait. The
  // 10 ms below 2 seconds allow for timer rounding.
  EXPECT_GE(std::chrono::steady_clock::now() - asked, milliseconds(1990));
  EXPECT_EQ(refused->ReadAll(seconds(5)), busy);
  others.clear();  // their requests end, so their turns are cancelled too
  gate.Open();
  // Three tasks reached the runner: the first turn and the two that were answered with 200. The
  // refused starts never got there.
  ASSERT_TRUE(runner_.WaitReturned(3, seconds(10)));
  // Free once the task has returned (a moment after Run itself returns).
  int status = 0;
  // The session is freed slightly after the runner counts the return, so the start is retried
  // instead of being expected to work at once.
  for (int i = 0; i < 500 && status != 200; ++i) {
    auto again = StartTurn(TurnBody("s 1"));
    status = again->Status();
    if (status == 200) {
      std::string again_id = TurnID(Expect(*again, "started"));
      // The new turn runs the same script. Its gate is open by now, so the interrupt alone lets it
      // return.
      Post("/api/turns/" + again_id + "/interrupt");
      Events(*again);
    } else {
      std::this_thread::sleep_for(milliseconds(10));
    }
  }
  EXPECT_EQ(status, 200);
}

TEST_F(TurnsTest, AStartWaitsForTheStoppedTurnOfItsSessionToReturn) {
  Gate gate;
  ReturnAfterCancelAnd(gate);
  auto stopped = StartTurn(TurnBody("s1"));
  std::string id = TurnID(Expect(*stopped, "started"));
  EXPECT_EQ(Post("/api/turns/" + id + "/interrupt").status, 200);
  Expect(*stopped, "interrupted");

  // The next turn of the session is held, not refused, while the task of
  // the stopped one winds down...
  auto next = StartTurn(TurnBody("s1"));
  // 300 ms is well inside the 2 seconds after which a held start is refused, so an answer at this
  // point would be wrong either way.
  EXPECT_FALSE(next->Finished(milliseconds(300)));
  // A status of 0 means that none has been sent yet, neither 200 nor 409.
  EXPECT_EQ(next->Status(milliseconds(0)), 0);
  // ...and starts once it has returned.
  gate.Open();
  // The gate opened early in the held start's 2 seconds, so the old task returns in time for it to
  // be accepted.
  ASSERT_EQ(next->Status(), 200);
  std::string next_id = TurnID(Expect(*next, "started"));
  EXPECT_EQ(next_id, "turn-2");
  EXPECT_EQ(Post("/api/turns/" + next_id + "/interrupt").status, 200);
  Expect(*next, "interrupted");
}

TEST_F(TurnsTest, SteerQueuesTrimmedDirections) {
  runner_.SetScript(ScriptedRunner::SteppedDeltas({"one", "two"}));
  auto stream = StartTurn(TurnBody("s1"));
  std::string id = TurnID(Expect(*stream, "started"));
  EXPECT_EQ(Expect(*stream, "step"), "{\"step\":0,\"limit\":10}");
  EXPECT_EQ(Expect(*stream, "step"), "{\"step\":1,\"limit\":0}");
  EXPECT_EQ(Expect(*stream, "delta"), "{\"text\":\"one\"}");

  // The direction has spaces around it and a line break at its end; the event below must carry
  // just "go left".
  platform::TestHttpResult steered =
      Post("/api/turns/" + id + "/steer", "{\"prompt\":\"  go left \\n\"}");
  // 202 and not 200: the direction is only queued, and the "steered" event tells when the turn has
  // taken it up.
  EXPECT_EQ(steered.status, 202);
  EXPECT_EQ(steered.body, "{\"ok\":true}\n");
  EXPECT_EQ(Expect(*stream, "steered"), "{\"text\":\"go left\"}");
  EXPECT_EQ(Expect(*stream, "step"), "{\"step\":2,\"limit\":0}");
  EXPECT_EQ(Expect(*stream, "delta"), "{\"text\":\"two\"}");
  EXPECT_EQ(Expect(*stream, "done"),
            "{\"text\":\"onetwo\",\"steps\":2,\"toolCalls\":0,\"cacheHit\":0,\"stopped\":false}");
  // The stream has ended: the turn is gone.
  ASSERT_TRUE(stream->Finished(seconds(10)));
  EXPECT_EQ(Post("/api/turns/" + id + "/steer", "{\"prompt\":\"x\"}").status, 404);
}

// Two gates split the turn into three phases: running with an open queue, still live with a closed
// queue, and finished.
TEST_F(TurnsTest, SteerAnswers) {
  Gate boundary;
  Gate finish;
  runner_.SetScript([&](const platform::Context& ctx, const TurnRequest& request, Sink&) {
    boundary.Wait(ctx);
    // The final boundary: the agent closes the queue on its way out.
    request.steering->Close();
    finish.Wait(ctx);
    return platform::Result<TurnResult>(TurnResult{});
  });
  auto stream = StartTurn(TurnBody("s1"));
  std::string id = TurnID(Expect(*stream, "started"));
  const std::string closed = "{\"error\":\"this turn has already reached its final boundary\"}\n";
  // The turn is looked up before the body is read, so a broken body sent to an unknown turn gets
  // 404 and not 400. A blank direction and a missing body get the same 409 as a closed queue,
  // though the queue is still open at this point.
  struct Case {
    std::string target;
    std::optional<std::string> body;
    int status;
    std::string answer;
  } cases[] = {
      {"/api/turns/turn-9/steer", "{\"prompt\":\"x\"}", 404, "{\"error\":\"no such turn\"}\n"},
      {"/api/turns/turn-9/steer", "[", 404, "{\"error\":\"no such turn\"}\n"},
      {"/api/turns/" + id + "/steer", "", 400,
       "{\"error\":\"invalid request body: unexpected end of JSON input\"}\n"},
      {"/api/turns/" + id + "/steer", "{\"prompt\":7}", 400,
       "{\"error\":\"invalid request body: json: cannot read number \\\"prompt\\\" as a "
       "string\"}\n"},
      {"/api/turns/" + id + "/steer", "{\"prompt\":\" \\t\"}", 409, closed},
      {"/api/turns/" + id + "/steer", std::nullopt, 409, closed},
      {"/api/turns/" + id + "/steer", "{\"prompt\":\" first \"}", 202, "{\"ok\":true}\n"},
      {"/api/turns/" + id + "/steer", "{\"prompt\":\"second\",\"other\":1}", 202,
       "{\"ok\":true}\n"},
  };
  for (const Case& c : cases) {
    platform::TestHttpResult r = Post(c.target, c.body);
    EXPECT_EQ(r.status, c.status) << c.target << " " << c.body.value_or("(none)");
    EXPECT_EQ(r.body, c.answer) << c.target << " " << c.body.value_or("(none)");
  }
  // The runner must have been called before its first request can be looked at.
  ASSERT_TRUE(runner_.WaitStarted(1, seconds(10)));
  std::shared_ptr<agent::SteeringQueue> queue = runner_.requests()[0].steering;
  // Only the two accepted directions are in the queue, trimmed and in the order they were sent;
  // the refused ones left nothing behind.
  EXPECT_EQ(queue->Drain(), (std::vector<std::string>{"first", "second"}));

  boundary.Open();  // the turn passes its final boundary but is still live
  // The script closes the queue on another thread, so the test polls until Add is refused. Each
  // probe that does get in is drained again. With 1000 tries 5 ms apart it gives up after some 5
  // seconds.
  for (int i = 0; i < 1000 && queue->Add("probe"); ++i) {
    queue->Drain();
    std::this_thread::sleep_for(milliseconds(5));
  }
  // The same kind of body was accepted before the boundary; now only the closed queue stands in
  // its way.
  EXPECT_EQ(Post("/api/turns/" + id + "/steer", "{\"prompt\":\"late\"}").body, closed);
  finish.Open();
  EXPECT_EQ(Events(*stream).back().name, "done");
}

TEST_F(TurnsTest, InterruptEndsTheStreamAtOnce) {
  runner_.SetScript(ScriptedRunner::WaitForCancellation());
  auto stream = StartTurn(TurnBody("s1"));
  std::string id = TurnID(Expect(*stream, "started"));
  EXPECT_EQ(Post("/api/turns/turn-99/interrupt").body, "{\"error\":\"no such turn\"}\n");
  // The body is not JSON and still does no harm: this route does not depend on it.
  platform::TestHttpResult r = Post("/api/turns/" + id + "/interrupt", "ignored");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "{\"ok\":true}\n");
  EXPECT_EQ(Expect(*stream, "interrupted"), "null");
  // The runner then returns its cancellation as well, but that must not add a second closing
  // event.
  EXPECT_FALSE(stream->NextEvent(milliseconds(100)));
  EXPECT_TRUE(runner_.WaitReturned(1, seconds(10)));
  // The turn can be looked up until its response is over, so the 404 below is certain only after
  // this wait.
  ASSERT_TRUE(stream->Finished(seconds(10)));
  EXPECT_EQ(Post("/api/turns/" + id + "/interrupt").status, 404);
}

TEST_F(TurnsTest, LeavingTheStreamCancelsTheTurn) {
  runner_.SetScript(ScriptedRunner::WaitForCancellation());
  auto stream = StartTurn(TurnBody("s1"));
  Expect(*stream, "started");
  ASSERT_TRUE(runner_.WaitStarted(1, seconds(10)));
  // No interrupt is posted. The script returns only on cancellation, so its return shows that the
  // client's leaving cancelled the turn.
  stream->Cancel();
  EXPECT_TRUE(runner_.WaitReturned(1, seconds(10)));
  EXPECT_TRUE(stream->Finished(seconds(10)));
}

TEST_F(TurnsTest, HowAStreamEnds) {
  // A result that carries an error is still a result: it ends the stream with "done" and the error
  // among its fields, unlike an error returned in its place.
  TurnResult stopped;
  stopped.text = "partial";
  stopped.steps = 3;
  stopped.tool_calls = 2;
  stopped.cache_hit = 0.5;
  stopped.stopped = true;
  stopped.error = "agent: the turn exceeded its step limit";
  stopped.warnings = {"w <1>"};
  TurnResult not_a_number;
  // JSON has no form for NaN, so this result cannot be encoded. The event keeps the name "done"
  // and carries an error as its data.
  not_a_number.cache_hit = std::numeric_limits<double>::quiet_NaN();
  // A cancellation is recognised even when wrapped in another error, and its text is not sent. A
  // passed deadline is an ordinary error and keeps its text.
  struct Case {
    const char* name;
    platform::Result<TurnResult> outcome;
    std::string last;
    std::string data;
  } cases[] = {
      {"runner failed before the agent", platform::Error::New("store: opening x: <denied>"),
       "error", "{\"error\":\"store: opening x: \\u003cdenied\\u003e\"}"},
      {"agent failed", stopped, "done",
       "{\"text\":\"partial\",\"steps\":3,\"toolCalls\":2,\"cacheHit\":0.5,\"stopped\":true,"
       "\"error\":\"agent: the turn exceeded its step limit\",\"warnings\":[\"w "
       "\\u003c1\\u003e\"]}"},
      {"a cancellation", platform::Wrapf(platform::ErrCanceled(), "agent: step 2"), "interrupted",
       "null"},
      {"a deadline is no cancellation", platform::Error(platform::ErrDeadlineExceeded()), "error",
       "{\"error\":\"context deadline exceeded\"}"},
      {"unencodable result", not_a_number, "done",
       "{\"error\":\"the event could not be encoded\"}"},
  };
  for (const Case& c : cases) {
    // The script captures this copy by value, so it does not depend on the loop's variables.
    platform::Result<TurnResult> outcome = c.outcome;
    runner_.SetScript([outcome](const platform::Context&, const TurnRequest&, Sink& sink) {
      sink.Delta("before");
      return outcome;
    });
    // The name doubles as the session id, so no case has to wait for the task of the one before.
    auto stream = StartTurn(TurnBody(c.name));
    std::vector<platform::SseEvent> events = Events(*stream);
    ASSERT_GE(events.size(), 2u) << c.name;
    EXPECT_EQ(events.front().name, "started") << c.name;
    EXPECT_EQ(events.back().name, c.last) << c.name;
    EXPECT_EQ(events.back().data, c.data) << c.name;
    // After a cancellation the queued delta may or may not be sent, so the exact count is checked
    // only for the other endings.
    if (c.last != "interrupted") {
      // What was queued before the end is forwarded first.
      ASSERT_EQ(events.size(), 3u) << c.name;
      EXPECT_EQ(events[1].name, "delta");
    }
  }
}

// An exception on the turn's own thread ends that turn with an "error"
// event, not the program, and frees its session for the next turn.
TEST_F(TurnsTest, AnExceptionInTheRunnerEndsTheTurnWithAnError) {
  // The return type must be spelled out: a lambda that only throws would otherwise be taken to
  // return void.
  runner_.SetScript([](const platform::Context&, const TurnRequest&, Sink& sink)
                        -> platform::Result<TurnResult> {
    sink.Delta("before");
    throw std::runtime_error("boom");
  });
  auto stream = StartTurn(TurnBody("thrown"));
  std::vector<platform::SseEvent> events = Events(*stream);
  ASSERT_GE(events.size(), 2u);
  EXPECT_EQ(events.front().name, "started");
  EXPECT_EQ(events.back().name, "error");
  EXPECT_EQ(events.back().data, "{\"error\":\"the turn failed: boom\"}");

  // An int has no message to pass on, unlike a std::exception, so the client gets a general text.
  runner_.SetScript([](const platform::Context&, const TurnRequest&, Sink&)
                        -> platform::Result<TurnResult> { throw 42; });
  // The same session as before: the start would be refused if the first exception had left it
  // taken.
  stream = StartTurn(TurnBody("thrown"));
  events = Events(*stream);
  EXPECT_EQ(events.back().name, "error");
  EXPECT_EQ(events.back().data, "{\"error\":\"the turn failed: an unexpected error\"}");
}

TEST_F(TurnsTest, EveryReportBecomesAnEvent) {
  runner_.SetScript([](const platform::Context&, const TurnRequest&, Sink& sink) {
    sink.Step(0, 25);
    sink.Reasoning("think \"hard\"");
    sink.Tool("edit", "{\"path\":\"a.txt\"}");
    // The last line has a kind outside the named ones; it is sent as "same" and not dropped.
    sink.Diff("a.txt", 1, 1,
              {{diff::kKindSame, "keep"},
               {diff::kKindDel, "old"},
               {diff::kKindAdd, "new"},
               {diff::kKindGap, ""},
               {static_cast<diff::Kind>(7), "odd"}});
    // With no lines at all, "lines" is sent as null and not as an empty array.
    sink.Diff("b.txt", 0, 0, {});
    // A cast to a reference throws if the sink lacks that interface, so the casts here also check
    // that the server's sink offers both extra ones.
    dynamic_cast<SteeringSink&>(sink).Steered("left");
    sink.Delta("line\nbreak");
    auto& progress = dynamic_cast<ProgressSink&>(sink);
    progress.Retrying(1);
    progress.ToolStarted("c1", "bash", "{}");
    // This goes out as "tool", like a plain Tool report, but with the call's id and the error flag
    // added.
    progress.ToolFinished("c1", "bash", "{}", true, "");
    // The result is empty, so "done" has an empty text although a delta was sent: its text is the
    // result's, not a sum of the deltas.
    return platform::Result<TurnResult>(TurnResult{});
  });
  auto stream = StartTurn(TurnBody("s1"));
  std::vector<platform::SseEvent> events = Events(*stream);
  std::vector<std::pair<std::string, std::string>> got;
  for (const platform::SseEvent& e : events) got.push_back({e.name, e.data});
  std::vector<std::pair<std::string, std::string>> want = {
      {"started", "{\"turnId\":\"turn-1\",\"sessionId\":\"s1\"}"},
      {"step", "{\"step\":0,\"limit\":25}"},
      {"reasoning", "{\"text\":\"think \\\"hard\\\"\"}"},
      {"tool", "{\"name\":\"edit\",\"arguments\":\"{\\\"path\\\":\\\"a.txt\\\"}\"}"},
      {"diff",
       "{\"target\":\"a.txt\",\"added\":1,\"removed\":1,\"lines\":[{\"kind\":\"same\",\"text\":"
       "\"keep\"},{\"kind\":\"del\",\"text\":\"old\"},{\"kind\":\"add\",\"text\":\"new\"},{"
       "\"kind\":\"gap\",\"text\":\"\"},{\"kind\":\"same\",\"text\":\"odd\"}]}"},
      {"diff", "{\"target\":\"b.txt\",\"added\":0,\"removed\":0,\"lines\":null}"},
      {"steered", "{\"text\":\"left\"}"},
      {"delta", "{\"text\":\"line\\nbreak\"}"},
      {"retry", "{\"attempt\":1}"},
      {"toolStart", "{\"callId\":\"c1\",\"name\":\"bash\",\"arguments\":\"{}\"}"},
      {"tool", "{\"name\":\"bash\",\"arguments\":\"{}\",\"callId\":\"c1\",\"error\":true}"},
      {"done", "{\"text\":\"\",\"steps\":0,\"toolCalls\":0,\"cacheHit\":0,\"stopped\":false}"},
  };
  EXPECT_EQ(got, want);
}

TEST_F(TurnsTest, DrainForwardsWhatWasQueuedButNothingLater) {
  std::thread late;
  runner_.SetScript([&late](const platform::Context&, const TurnRequest&, Sink& sink) {
    for (int i = 0; i < 40; ++i) sink.Delta("d" + std::to_string(i));
    // A report that comes well after the result is never sent.
    late = std::thread([&sink] {
      // One second is well past the drain, which lasts about 250 ms at most. The thread uses the
      // sink after the script has returned, so the sink has to outlive that return.
      std::this_thread::sleep_for(seconds(1));
      sink.Delta("late");
    });
    return platform::Result<TurnResult>(TurnResult{});
  });
  auto stream = StartTurn(TurnBody("s1"));
  std::vector<platform::SseEvent> events = Events(*stream);
  // "started", 40 deltas and "done" make 42; the late report would make it 43.
  ASSERT_EQ(events.size(), 42u);
  for (int i = 0; i < 40; ++i)
    EXPECT_EQ(events[i + 1].data, "{\"text\":\"d" + std::to_string(i) + "\"}");
  EXPECT_EQ(events.back().name, "done");
  // A thread that is still joinable when destroyed ends the program.
  late.join();
}

TEST_F(TurnsTest, DrainEndsWhileReportsKeepComing) {
  // A team agent that keeps reporting after the result: the drain stops
  // after at most about 250 ms all the same, while the reports still come (a
  // drain that waited for them to end would send "done" only after the
  // reporter's 20 s). How soon it stops is not asserted: a pause of 20 ms
  // between two reports, which a loaded machine may make, also ends it.
  std::atomic<bool> stop{false};
  // Reporters still at work; each one takes itself off when it stops.
  std::atomic<int> reporting{0};
  std::vector<std::thread> reporters;
  runner_.SetScript([&](const platform::Context&, const TurnRequest&, Sink& sink) {
    // Three of them, so that an event is nearly always waiting even when
    // the machine is busy.
    auto until = platform::Clock::now() + seconds(20);
    // Set before the threads start, so that no reporter's decrement is overwritten.
    reporting = 3;
    for (int i = 0; i < 3; ++i) {
      reporters.emplace_back([&sink, &stop, &reporting, until] {
        while (!stop && platform::Clock::now() < until) sink.Delta("x");
        --reporting;
      });
    }
    return platform::Result<TurnResult>(TurnResult{});
  });
  auto stream = StartTurn(TurnBody("s1"));
  Expect(*stream, "started");
  std::optional<platform::SseEvent> e;
  int deltas = 0;
  while ((e = stream->NextEvent(seconds(20))) && e->name == "delta") ++deltas;
  // Read before the reporters are told to stop. At 3, all of them were still sending when the
  // stream closed.
  bool still_reporting = reporting == 3;
  stop = true;
  // The reporters refer to locals of this test, so they are joined before the first ASSERT, which
  // could leave the function.
  for (std::thread& t : reporters) t.join();
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ(e->name, "done");
  EXPECT_GT(deltas, 0);
  EXPECT_TRUE(still_reporting);
  EXPECT_FALSE(stream->NextEvent(milliseconds(100)));
}

TEST_F(TurnsTest, ARunnerReportingAfterTheInterruptDoesNoHarm) {
  Gate reported;
  Gate go_on;
  std::atomic<long long> dropped_ms{0};
  platform::Error approval_error;
  runner_.SetScript([&](const platform::Context& ctx, const TurnRequest& request, Sink& sink) {
    ctx.Wait();
    // Holds the reports back until the test has let go of the stream, so that nobody is reading
    // them.
    go_on.WaitFor(seconds(20));
    // The stream is gone: 64 reports fill the queue, the next two are each
    // dropped after two seconds.
    for (int i = 0; i < 64; ++i) sink.Delta("after");
    // The clock starts once the queue is full, so only the two blocked reports are measured: 2 + 2
    // seconds, hence the 4000 ms expected below.
    auto start = platform::Clock::now();
    sink.Step(1, 0);
    dynamic_cast<SteeringSink&>(sink).Steered("ignored");
    dropped_ms = std::chrono::duration_cast<milliseconds>(platform::Clock::now() - start).count();
    permission::Request question;
    question.tool = "bash";
    question.arguments = "{\"command\":\"ls\"}";
    // Nobody can answer this question any more. The context is already cancelled, so the call must
    // come back with that error instead of waiting.
    platform::Result<permission::PromptAnswer> answer = sink.Approval(ctx, question);
    approval_error = answer.ok() ? platform::Error() : answer.error();
    // Opened last, because the test reads the plain approval_error as soon as this gate lets it
    // through.
    reported.Open();
    return platform::Result<TurnResult>(TurnResult{});
  });
  auto stream = StartTurn(TurnBody("s1"));
  std::string id = TurnID(Expect(*stream, "started"));
  EXPECT_EQ(Post("/api/turns/" + id + "/interrupt").status, 200);
  EXPECT_EQ(Expect(*stream, "interrupted"), "null");
  stream.reset();  // the request is over
  go_on.Open();
  ASSERT_TRUE(reported.WaitFor(seconds(30)));
  EXPECT_GE(dropped_ms.load(), 4000);
  EXPECT_TRUE(approval_error.Is(platform::ErrCanceled())) << approval_error.text();
  // The script refers to locals of this test, so its return is awaited before they go.
  EXPECT_TRUE(runner_.WaitReturned(1, seconds(10)));
}

TEST_F(TurnsTest, StopTurnsInterruptsLiveTurnsAndWaitsForTheirTasks) {
  // The task records its end for a while after the interruption, as the
  // runner does; StopTurns returns only once it has.
  Gate recorded;
  runner_.SetScript([&recorded](const platform::Context& ctx, const TurnRequest&, Sink&) {
    ctx.Wait();
    // Without this pause, a StopTurns that only cancelled and did not wait could still pass by
    // luck.
    std::this_thread::sleep_for(milliseconds(50));
    recorded.Open();
    return platform::Result<TurnResult>(ctx.Err());
  });
  auto stream = StartTurn(TurnBody("s1"));
  Expect(*stream, "started");
  ASSERT_TRUE(runner_.WaitStarted(1, seconds(10)));

  EXPECT_TRUE(server_->StopTurns(seconds(30)));
  EXPECT_TRUE(recorded.IsOpen());
  // A limit of 0 seconds asks whether the task has already returned, without giving it more time.
  EXPECT_TRUE(runner_.WaitReturned(1, seconds(0)));
  // Stopping does not cut the client off: the closing event can still be read afterwards.
  EXPECT_EQ(Expect(*stream, "interrupted"), "null");
}

// A StopTurns that runs out of time reports false, and a later call can still wait for the same
// turn.
TEST_F(TurnsTest, StopTurnsGivesUpAtItsLimit) {
  Gate release;
  runner_.SetScript([&release](const platform::Context&, const TurnRequest&, Sink&) {
    release.WaitFor(seconds(30));  // deaf to the interruption
    return platform::Result<TurnResult>(TurnResult{});
  });
  auto stream = StartTurn(TurnBody("s1"));
  Expect(*stream, "started");
  ASSERT_TRUE(runner_.WaitStarted(1, seconds(10)));
  EXPECT_FALSE(server_->StopTurns(milliseconds(50)));
  release.Open();
  // The turn was still being tracked after the first call gave up. This wait also makes sure that
  // the task is done with the gate before the gate is destroyed.
  EXPECT_TRUE(server_->StopTurns(seconds(30)));
}

}  // namespace
}  // namespace api
