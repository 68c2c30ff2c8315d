/*
 * Checks the approval questions of a live turn from both ends: a scripted runner asks through the
 * sink on the turn's side, while the test reads the event stream and answers over HTTP as the page
 * would. Gates hold the script at chosen points, so that a request meets the turn before, during
 * or after a question. What the script got back is recorded under a lock and compared at the end.
 * The last tests stop reading the stream, to see what becomes of questions and answers when
 * neither can move on.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "desktop/internal/api/runner_testing.h"
#include "desktop/internal/api/server_testing.h"
#include "desktop/internal/api/turn.h"
#include "platform/json.h"

namespace api {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// Builds a request with just the fields that the approval event and its answer depend on.
permission::Request Question(std::string tool, std::string arguments, bool one_time_only = false,
                             std::string risk = "") {
  permission::Request request;
  request.tool = std::move(tool);
  request.arguments = std::move(arguments);
  request.one_time_only = one_time_only;
  request.risk_reason = std::move(risk);
  return request;
}

// What a script's question got back.
struct Asked {
  // The script records on the runner's side while the test reads from its own thread, so both go
  // through this lock.
  std::mutex mu;
  std::vector<std::string> answers;  // "granted remember" or "error <text>"

  // Turns an answer into one short text, so that a whole run can be compared as a list. "remember"
  // is kept apart from the decision: "denied remember" is possible, and an error keeps its own
  // text.
  void Record(const platform::Result<permission::PromptAnswer>& answer) {
    std::lock_guard<std::mutex> lock(mu);
    answers.push_back(answer.ok() ? std::string(answer->granted ? "granted" : "denied") +
                                        (answer->remember ? " remember" : "")
                                  : "error " + answer.error().text());
  }
  // Returns a copy, which stays valid while the script goes on recording.
  std::vector<std::string> Get() {
    std::lock_guard<std::mutex> lock(mu);
    return answers;
  }
};

TEST(ApprovalEventDataTest, PreviewAndCommand) {
  // The limit for the command is 32768 characters. This one is over it, the next exactly at it and
  // must come through uncut.
  const std::string long_command(40000, 'a');
  const std::string exact(32768, 'b');
  std::string accents;
  // One character over the limit, each of them two bytes long. The cut counts characters, so 32768
  // of them, or 65536 bytes, must be left; a cut by bytes would keep half as many.
  for (int i = 0; i < 32769; ++i) accents += "\xc3\xa9";
  struct Case {
    // The command is filled in for the tool "bash" alone, spelled just so: "Bash" and "read" give
    // an empty one. The argument's own name is less strict, and "Command" is found too. Arguments
    // that cannot be read leave the command empty, but the question is still asked and the preview
    // shows what was sent.
    permission::Request request;
    std::string command;
    // A long preview ends after 160 characters with "...": the opening {"command":" takes 12 of
    // them, which leaves 148 of the command. Here too characters are counted, not bytes.
    std::string preview;
  } cases[] = {
      {Question("bash", "{\"command\":\"ls -la\"}"), "ls -la", "{\"command\":\"ls -la\"}"},
      {Question("bash", "{\"Command\":\"pwd\"}"), "pwd", "{\"Command\":\"pwd\"}"},
      {Question("bash", "not json"), "", "not json"},
      {Question("bash", "{\"command\":5}"), "", "{\"command\":5}"},
      {Question("bash", "{}"), "", ""},
      {Question("bash", " \n{}\t"), "", ""},
      {Question("read", "{\"command\":\"ls\"}"), "", "{\"command\":\"ls\"}"},
      {Question("Bash", "{\"command\":\"ls\"}"), "", "{\"command\":\"ls\"}"},
      // The preview is one line: runs of white space in it are one blank.
      // The command keeps its own, for the dialog's full view.
      {Question("write", "{\"path\":\"a.py\",\"content\":\"return a + b  # one\"}"), "",
       "{\"path\":\"a.py\",\"content\":\"return a + b # one\"}"},
      {Question("write", "\n{\n  \"path\": \"a.py\",\n    \"content\": \"x\"\n}\n"), "",
       "{ \"path\": \"a.py\", \"content\": \"x\" }"},
      {Question("bash", "{\"command\":\"make  test\\n  && echo ok\"}"), "make  test\n  && echo ok",
       "{\"command\":\"make test\\n && echo ok\"}"},
      {Question("bash", "{\"command\":\"" + long_command + "\"}"),
       std::string(32768, 'a') + "\n[command truncated]",
       "{\"command\":\"" + std::string(148, 'a') + "..."},
      {Question("bash", "{\"command\":\"" + exact + "\"}"), exact,
       "{\"command\":\"" + std::string(148, 'b') + "..."},
      {Question("bash", "{\"command\":\"" + accents + "\"}"),
       accents.substr(0, 2 * 32768) + "\n[command truncated]",
       "{\"command\":\"" + accents.substr(0, 2 * 148) + "..."},
  };
  for (const Case& c : cases) {
    std::string data = ApprovalEventData("turn-3", c.request);
    platform::Result<platform::Json> json = platform::ParseJson(data);
    // Failure messages show just the beginning of the data, as some rows are tens of thousands of
    // characters long.
    ASSERT_TRUE(json.ok()) << data.substr(0, 200);
    EXPECT_EQ((*json)["command"], c.command) << c.request.arguments.substr(0, 80);
    EXPECT_EQ((*json)["preview"], c.preview) << c.request.arguments.substr(0, 80);
    EXPECT_EQ((*json)["preview"], c.request.ArgumentsPreview())
        << c.request.arguments.substr(0, 80);
  }
  // Compares the whole text once, which fixes the order of the members as well. "<" and ">" are
  // written as escapes, and the white space around the arguments is gone from the preview.
  EXPECT_EQ(ApprovalEventData("turn-3", Question("bash", " {\"command\":\"rm -rf <x>\"} ", true,
                                                 "writes outside")),
            "{\"turnId\":\"turn-3\",\"tool\":\"bash\",\"preview\":\"{\\\"command\\\":\\\"rm -rf "
            "\\u003cx\\u003e\\\"}\",\"command\":\"rm -rf \\u003cx\\u003e\",\"oneTimeOnly\":true,"
            "\"riskReason\":\"writes outside\"}");
}

// Adds helpers for reading the stream step by step and for answering a question whose time of
// asking the test does not control.
class ApprovalsTest : public RouteTest {
 protected:
  // Takes the next event, checks its name and returns its data. A stream that ends or stays silent
  // for 20 seconds is a failure and gives an empty text; the test goes on, so its later checks may
  // fail as a consequence.
  static std::string Expect(platform::TestResponse& stream, std::string_view name) {
    std::optional<platform::SseEvent> e = stream.NextEvent(seconds(20));
    if (!e) {
      ADD_FAILURE() << "no event, expected " << name;
      return "";
    }
    EXPECT_EQ(e->name, name) << e->data;
    return e->data;
  }

  // Answers until the turn waits on a question (the script may not have
  // asked yet); gives the answer's status.
  platform::TestHttpResult AnswerWhenAsked(const std::string& id, const std::string& body) {
    platform::TestHttpResult r;
    // Tries for about ten seconds. Any answer other than "not waiting" ends the loop, a different
    // error included, so the caller has to check the status.
    for (int i = 0; i < 2000; ++i) {
      r = Post("/api/turns/" + id + "/approve", body);
      if (r.body != "{\"error\":\"this turn is not waiting for an approval\"}\n") break;
      std::this_thread::sleep_for(milliseconds(5));
    }
    return r;
  }

  // Both texts come with a 409. This one means that no question is open; the other, that one is
  // open but the answer found no room in time.
  const std::string not_waiting_ = "{\"error\":\"this turn is not waiting for an approval\"}\n";
  const std::string no_longer_ = "{\"error\":\"the turn is no longer waiting for an approval\"}\n";
};

TEST_F(ApprovalsTest, AnsweringAQuestion) {
  // "ask" holds the script back before its question, "answered" tells that the answer has been
  // taken, and "finish" keeps the turn alive after it, so that an ended question can be told from
  // an ended turn.
  Gate ask;
  Gate answered;
  Gate finish;
  Asked asked;
  runner_.SetScript([&](const platform::Context& ctx, const TurnRequest&, Sink& sink) {
    ask.Wait(ctx);
    asked.Record(sink.Approval(ctx, Question("bash", "{\"command\":\"ls -la\"}", false, "why")));
    answered.Open();
    finish.Wait(ctx);
    return platform::Result<TurnResult>(TurnResult{});
  });
  auto stream = StartTurn(TurnBody("s1"));
  Expect(*stream, "started");
  // Sent while the turn runs but has not asked. The rows follow the route's order of checks: an
  // unknown turn is 404, then an unreadable body is 400 although no question is open, and a good
  // or missing body gets as far as the 409.
  struct Case {
    std::string target;
    std::optional<std::string> body;
    int status;
    std::string answer;
  } cases[] = {
      {"/api/turns/turn-7/approve", "{\"approved\":true}", 404, "{\"error\":\"no such turn\"}\n"},
      {"/api/turns/turn-1/approve", "[", 400,
       "{\"error\":\"invalid request body: unexpected end of JSON input\"}\n"},
      {"/api/turns/turn-1/approve", "[true]", 400,
       "{\"error\":\"invalid request body: json: cannot read array as an approval answer\"}\n"},
      {"/api/turns/turn-1/approve", "{\"approved\":\"yes\"}", 400,
       "{\"error\":\"invalid request body: json: cannot read string \\\"approved\\\" as a "
       "boolean\"}\n"},
      {"/api/turns/turn-1/approve", "{\"approved\":true}", 409, not_waiting_},
      {"/api/turns/turn-1/approve", std::nullopt, 409, not_waiting_},
  };
  for (const Case& c : cases) {
    platform::TestHttpResult r = Post(c.target, c.body);
    EXPECT_EQ(r.status, c.status) << c.target << " " << c.body.value_or("(none)");
    EXPECT_EQ(r.body, c.answer) << c.target << " " << c.body.value_or("(none)");
  }

  ask.Open();
  EXPECT_EQ(Expect(*stream, "approval"),
            "{\"turnId\":\"turn-1\",\"tool\":\"bash\",\"preview\":\"{\\\"command\\\":\\\"ls "
            "-la\\\"}\",\"command\":\"ls -la\",\"oneTimeOnly\":false,\"riskReason\":\"why\"}");
  // A member the route does not know, such as "extra", does no harm to the answer.
  platform::TestHttpResult r =
      Post("/api/turns/turn-1/approve", "{\"approved\":true,\"always\":true,\"extra\":1}");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "{\"ok\":true}\n");
  // The route replies as soon as the answer is queued, so the script may not have it yet when the
  // 200 arrives.
  ASSERT_TRUE(answered.WaitFor(seconds(10)));
  EXPECT_EQ(asked.Get(), (std::vector<std::string>{"granted remember"}));
  // The question is over.
  EXPECT_EQ(Post("/api/turns/turn-1/approve", "{\"approved\":true}").body, not_waiting_);
  finish.Open();
  // The first nine characters, {"text":", are enough to see what kind of data it is.
  EXPECT_EQ(Expect(*stream, "done").substr(0, 9), "{\"text\":\"");
  ASSERT_TRUE(stream->Finished(seconds(10)));
  // With the turn gone the same request gets 404 instead of 409.
  EXPECT_EQ(Post("/api/turns/turn-1/approve", "{\"approved\":true}").status, 404);
}

TEST_F(ApprovalsTest, OneTimeAnswersAreNeverRemembered) {
  Asked asked;
  // Three questions in a row, the first for one time only. The test answers them with approval and
  // "always", with no body, and with "always" alone.
  runner_.SetScript([&](const platform::Context& ctx, const TurnRequest&, Sink& sink) {
    asked.Record(sink.Approval(ctx, Question("bash", "{\"command\":\"git push\"}", true)));
    asked.Record(sink.Approval(ctx, Question("write", "{\"path\":\"a\"}")));
    asked.Record(sink.Approval(ctx, Question("edit", "{\"path\":\"a\"}")));
    return platform::Result<TurnResult>(TurnResult{});
  });
  auto stream = StartTurn(TurnBody("s1"));
  Expect(*stream, "started");
  std::string question = Expect(*stream, "approval");
  EXPECT_NE(question.find("\"oneTimeOnly\":true"), std::string::npos) << question;
  // The event is read before the answer is sent, so the question is open by then. "always" is
  // accepted by the route and dropped on the turn's side, because the question was for one time
  // only.
  EXPECT_EQ(Post("/api/turns/turn-1/approve", "{\"approved\":true,\"always\":true}").status, 200);
  EXPECT_NE(Expect(*stream, "approval").find("\"tool\":\"write\""), std::string::npos);
  EXPECT_EQ(Post("/api/turns/turn-1/approve", std::nullopt).status, 200);
  EXPECT_NE(Expect(*stream, "approval").find("\"tool\":\"edit\""), std::string::npos);
  EXPECT_EQ(Post("/api/turns/turn-1/approve", "{\"always\":true}").status, 200);
  Expect(*stream, "done");
  // A missing body leaves both flags false and so denies. "always" without "approved" is a denial
  // that is remembered.
  EXPECT_EQ(asked.Get(), (std::vector<std::string>{"granted", "denied", "denied remember"}));
}

TEST_F(ApprovalsTest, InterruptDuringAQuestion) {
  Asked asked;
  runner_.SetScript([&](const platform::Context& ctx, const TurnRequest&, Sink& sink) {
    // Nobody answers this question, and the wait for an answer has no time limit; the interrupt is
    // what ends it.
    asked.Record(sink.Approval(ctx, Question("bash", "{\"command\":\"make\"}")));
    return platform::Result<TurnResult>(ctx.Err());
  });
  auto stream = StartTurn(TurnBody("s1"));
  Expect(*stream, "started");
  Expect(*stream, "approval");
  EXPECT_EQ(Post("/api/turns/turn-1/interrupt").status, 200);
  EXPECT_EQ(Expect(*stream, "interrupted"), "null");
  // The page can get "interrupted" before the script is done, so its return is awaited before the
  // record is read.
  ASSERT_TRUE(runner_.WaitReturned(1, seconds(10)));
  EXPECT_EQ(asked.Get(), (std::vector<std::string>{"error context canceled"}));
}

TEST_F(ApprovalsTest, InterruptBeforeAQuestion) {
  Asked asked;
  runner_.SetScript([&](const platform::Context& ctx, const TurnRequest&, Sink& sink) {
    // Blocks until the interrupt, so that the question is asked on a context that is already
    // cancelled.
    ctx.Wait();
    asked.Record(sink.Approval(ctx, Question("bash", "{\"command\":\"make\"}")));
    // The script reports success, yet the stream must end with "interrupted" and not with "done".
    return platform::Result<TurnResult>(TurnResult{});
  });
  auto stream = StartTurn(TurnBody("s1"));
  Expect(*stream, "started");
  EXPECT_EQ(Post("/api/turns/turn-1/interrupt").status, 200);
  EXPECT_EQ(Expect(*stream, "interrupted"), "null");
  // The question that came too late must not show up on the stream as an approval event.
  EXPECT_FALSE(stream->NextEvent(milliseconds(100)));
  ASSERT_TRUE(runner_.WaitReturned(1, seconds(10)));
  EXPECT_EQ(asked.Get(), (std::vector<std::string>{"error context canceled"}));
}

// The page stops reading: the stream's route blocks in its write while the
// script fills the event queue and then asks.
class HeldStreamTest : public ApprovalsTest {
 protected:
  // Starts a turn and stops reading its stream before the script may send anything. The caller's
  // part runs after the first question has been answered.
  void StartHeld(std::function<void(const platform::Context&, const TurnRequest&, Sink&)> more) {
    // The caller's function is captured by value, since the script is still running after this
    // method has returned.
    runner_.SetScript(
        [this, more](const platform::Context& ctx, const TurnRequest& request, Sink& sink) {
          fill_.Wait(ctx);
          // The end of the range is included, so 65 deltas are sent, "d0" to "d64".
          for (int i = 0; i <= 64; ++i) sink.Delta("d" + std::to_string(i));
          asked_.Record(sink.Approval(ctx, Question("bash", "{\"command\":\"make\"}")));
          more(ctx, request, sink);
          return platform::Result<TurnResult>(TurnResult{});
        });
    stream_ = std::make_unique<GatedStream>(
        handler(), platform::NewTestRequest("POST", "/api/turns", TurnBody("s1")));
    // The first event is read while the stream still flows, which shows that the turn has begun
    // before reading is stopped.
    std::optional<platform::SseEvent> started = stream_->NextEvent();
    ASSERT_TRUE(started.has_value());
    ASSERT_EQ(started->name, "started");
    // The stream must be held before the gate opens; the other way round, some of the deltas could
    // get through and leave room in the queue.
    stream_->Hold();
    fill_.Open();
  }

  // Reads the 65 deltas, then expects the question.
  void ExpectDeltasThenQuestion() {
    for (int i = 0; i <= 64; ++i) {
      std::optional<platform::SseEvent> e = stream_->NextEvent();
      ASSERT_TRUE(e.has_value()) << i;
      // Checks the text of each delta, so one that is lost or out of order is noticed at its
      // place.
      ASSERT_EQ(e->data, "{\"text\":\"d" + std::to_string(i) + "\"}");
    }
    std::optional<platform::SseEvent> e = stream_->NextEvent();
    ASSERT_TRUE(e.has_value());
    EXPECT_EQ(e->name, "approval");
  }

  Gate fill_;
  Asked asked_;
  std::unique_ptr<GatedStream> stream_;
};

TEST_F(HeldStreamTest, AnAnswerThatCannotBeQueuedAndAQuestionThatIsNeverDropped) {
  StartHeld([](const platform::Context&, const TurnRequest&, Sink&) {});
  // The question is asked but cannot reach the page, so it does not take
  // the first answer; the second finds no room.
  EXPECT_EQ(AnswerWhenAsked("turn-1", "{\"approved\":true}").status, 200);
  auto start = platform::Clock::now();
  // The first answer is still waiting to be taken, so this request blocks for the full five
  // seconds before it is refused; the test takes at least that long.
  platform::TestHttpResult second = Post("/api/turns/turn-1/approve", "{\"approved\":false}");
  EXPECT_GE(platform::Clock::now() - start, seconds(5));
  EXPECT_EQ(second.status, 409);
  EXPECT_EQ(second.body, no_longer_);
  // More than two seconds passed: the question still reaches the page.
  stream_->Resume();
  ExpectDeltasThenQuestion();
  std::optional<platform::SseEvent> done = stream_->NextEvent();
  ASSERT_TRUE(done.has_value());
  EXPECT_EQ(done->name, "done");
  // The first answer counts although it was sent before the page had seen the question, and the
  // refused second one, a denial, has left no trace.
  EXPECT_EQ(asked_.Get(), (std::vector<std::string>{"granted"}));
}

TEST_F(HeldStreamTest, ALateAnswerDoesNotReachTheNextQuestion) {
  StartHeld([this](const platform::Context& ctx, const TurnRequest& request, Sink& sink) {
    // Holds back the second question until a steering prompt arrives, so the test decides when it
    // is asked. A cancelled turn ends the loop as well.
    while (request.steering->Drain().empty() && !ctx.Done()) {
      std::this_thread::sleep_for(milliseconds(5));
    }
    asked_.Record(sink.Approval(ctx, Question("write", "{\"path\":\"b\"}")));
  });
  EXPECT_EQ(AnswerWhenAsked("turn-1", "{\"approved\":true}").status, 200);
  // A second answer to the same question waits for room.
  platform::TestHttpResult late;
  // Sent from a thread of its own, because the request does not return until there is room, and
  // room comes from the resume below.
  std::thread second(
      [&] { late = Post("/api/turns/turn-1/approve", "{\"approved\":true,\"always\":true}"); });
  // Gives the request time to note which question it answers and to start waiting. If it came
  // after the first question had ended, it would be refused with a 409 and the case would not be
  // tested.
  std::this_thread::sleep_for(milliseconds(500));
  stream_->Resume();
  // The thread writes the result, so it must have ended before the result is read.
  second.join();
  // It was queued once the first question took its answer...
  EXPECT_EQ(late.status, 200) << late.body;
  ExpectDeltasThenQuestion();
  for (int i = 0; i < 2000 && asked_.Get().size() < 1; ++i) {
    std::this_thread::sleep_for(milliseconds(5));
  }
  EXPECT_EQ(asked_.Get(), (std::vector<std::string>{"granted"}));
  // ...but the next question throws it away and waits for its own.
  EXPECT_EQ(Post("/api/turns/turn-1/steer", "{\"prompt\":\"go on\"}").status, 202);
  std::optional<platform::SseEvent> next = stream_->NextEvent();
  ASSERT_TRUE(next.has_value());
  EXPECT_NE(next->data.find("\"tool\":\"write\""), std::string::npos) << next->data;
  // Leaves time for the old answer to be taken by mistake; the count below must still be one.
  std::this_thread::sleep_for(milliseconds(200));
  EXPECT_EQ(asked_.Get().size(), 1u);
  EXPECT_EQ(Post("/api/turns/turn-1/approve", "{\"approved\":false}").status, 200);
  std::optional<platform::SseEvent> done = stream_->NextEvent();
  ASSERT_TRUE(done.has_value());
  EXPECT_EQ(done->name, "done");
  // The second entry tells the two answers apart: the late one would have given "granted
  // remember", the question's own gives "denied".
  EXPECT_EQ(asked_.Get(), (std::vector<std::string>{"granted", "denied"}));
}

}  // namespace
}  // namespace api
