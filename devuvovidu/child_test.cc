/*
 * Tests the child agents from the outside: what they send to the model, what they return and what
 * they report. The first tests call reportOutcome, EvidenceContent and EvidenceTime directly. The
 * others use ChildTest, whose Answer method scripts a fake model gateway that picks each reply
 * from the first user text and the number of messages in the request. A test sets its replies
 * first, then runs Worker or Research, and last inspects the result, the recorded requests and the
 * tool reports.
 */
#include "devuvovidu/child.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "devuvovidu/fingerprints.h"
#include "devuvovidu/paths.h"
#include "devuvovidu/runtime.h"
#include "devuvovidu/runtime_testing.h"
#include "devuvovidu/team_testing.h"
#include "devuvovidu/truncate.h"
#include "internal/agent/agent_testing.h"
#include "platform/files.h"
#include "platform/text.h"
#include "platform/time.h"

namespace devuvovidu {
namespace {

using agent::fakes::FakeCall;
using agent::fakes::FakeUsage;
using agent::fakes::ReplyBody;

const std::string kNote(kTruncationNote);

// Covers both sides of each rule: fences with and without the closing line, keys in other letter
// case, and values of the wrong type. The fence tag, unlike the keys, is matched exactly, so
// "JSON" in capitals is refused.
TEST(ReportOutcome, Table) {
  const std::string completed = R"({"outcome":"completed","summary":"done","blockers":[]})";
  struct C {
    std::string text;
    std::string want;
  };
  const std::vector<C> cases = {
      {completed, "completed"},
      {"  \n" + completed + "\n\t", "completed"},
      {"```json\n" + completed + "\n```", "completed"},
      {"```json" + completed + "```", "completed"},
      {"```json\n" + completed, "completed"},  // no closing fence
      {"```\n" + completed + "\n```", ""},     // a fence without json
      {"```JSON\n" + completed + "\n```", ""},
      {R"({"Outcome":"completed","SUMMARY":"done","Blockers":[],"extra":1})", "completed"},
      {R"({"outcome":"blocked","summary":"no db","blockers":[]})", "blocked"},
      {R"({"outcome":"blocked","summary":"no db","blockers":["db"]})", "blocked"},
      {R"({"outcome":"completed","summary":"done","blockers":["x"]})", ""},
      {R"({"outcome":"completed","summary":"done"})", ""},
      {R"({"outcome":"completed","summary":"done","blockers":null})", ""},
      {R"({"outcome":"completed","summary":"   ","blockers":[]})", ""},
      {R"({"outcome":"completed","blockers":[]})", ""},
      {R"({"outcome":"done","summary":"x","blockers":[]})", ""},
      {R"({"outcome":"completed","summary":"x","blockers":[1]})", ""},
      {R"({"outcome":"completed","summary":"x","blockers":"none"})", ""},
      {R"({"outcome":true,"summary":"x","blockers":[]})", ""},
      {R"(["completed"])", ""},
      {"I finished the task.", ""},
      {"", ""},
  };
  for (const C& c : cases) EXPECT_EQ(reportOutcome(c.text), c.want) << c.text;
}

TEST(EvidenceContent, SmallTextsStayWhole) {
  platform::Json c = EvidenceContent("https://a.test/x", "page text", "2026-01-02T03:04:05Z");
  // Comparing the whole compact string also pins the key order, which is alphabetical and not the
  // order in which the fields are assigned.
  EXPECT_EQ(platform::WriteJson(c),
            R"({"content":"page text","content_hash":")" + hash("page text") +
                R"(","retrieved_at":"2026-01-02T03:04:05Z","source_url":"https://a.test/x",)"
                R"("summary":"API source: https://a.test/x"})");
}

TEST(EvidenceContent, RetrievedAtIsRFC3339) {
  const std::string t = EvidenceTime();
  EXPECT_TRUE(platform::ParseRFC3339(t).ok()) << t;
  // The last of these characters is the zone's sign or its Z, as the hyphens of the date come
  // earlier, so the text in front of it ends with the time and not with the zone.
  EXPECT_FALSE(platform::EndsWith(t.substr(0, t.find_last_of("+-Z")), "0")) << t;
}

class ChildTest : public RuntimeTest {
 public:
  using Decide = std::function<llm::FakeReply(const std::string& prompt, size_t messages)>;
  // The message count tells the steps of a run apart. The first request holds two messages, and
  // each tool call adds the assistant's turn and the tool's result, so later requests hold 4, 6
  // and so on.
  void Answer(Decide decide) {
    gateway_.SetHandler([decide](const llm::RecordedRequest& req) {
      return decide(FirstUserText(req), req.JsonBody()["messages"].size());
    });
  }
  static llm::FakeReply Text(std::string text) {
    return llm::FakeReply::Json(
        ReplyBody(text, {}, FakeUsage{.prompt_tokens = 10, .completion_tokens = 2}));
  }
  static llm::FakeReply Failure() {
    return llm::FakeReply::Json(R"({"error":{"message":"model refused"}})", 400);
  }
  // A request without a tools key gives an empty set, the same as an empty list.
  static std::set<std::string> ToolNames(const llm::RecordedRequest& req) {
    std::set<std::string> names;
    platform::Json body = req.JsonBody();
    if (body.contains("tools")) {
      for (const platform::Json& tool : body["tools"]) names.insert(tool["function"]["name"]);
    }
    return names;
  }
  tools::Result Worker(const platform::Json& task, std::string packet = R"({"task":{}})") {
    return rt_->child(platform::Context::Background(), "worker", packet, &task);
  }
  // Research passes no task, so child sees a null pointer.
  tools::Result Research(std::string job) {
    return rt_->child(platform::Context::Background(), "research", job, nullptr);
  }
};

// Follows a worker's answer down each step of child: accepted as it is, blocked, repaired, still
// invalid after the repair, and blank. The request count shows whether a repair was sent: one
// request without it, two with it.
TEST_F(ChildTest, WorkerAnswerLadder) {
  const std::string completed = R"({"outcome":"completed","summary":"done","blockers":[]})";
  const std::string blocked = R"({"outcome":"blocked","summary":"no db","blockers":["db"]})";
  const std::string fenced = "```json\n" + completed + "\n```";
  // 3000 bytes lie between the two quoting limits: the repair prompt quotes them whole, as they
  // are under 16000, but the error message cuts them to 2000 plus the note.
  const std::string prose(3000, 'p');
  const std::string invalid =
      "Worker completion report invalid after one format-repair request; no checks started. "
      "Require ONLY JSON with outcome, summary and blockers.\n";
  struct C {
    const char* name;
    std::string worker;  // "!" a gateway failure
    std::string repair;  // "!" a gateway failure; "" no repair expected
    std::string want;
    bool want_error;
    size_t requests;
  };
  const std::vector<C> cases = {
      {"a completed report", completed, "", completed, false, 1},
      {"a fenced report stays fenced", fenced, "", fenced, false, 1},
      {"a blocked report", blocked, "", "Worker reported blocked; no checks started.\n" + blocked,
       true, 1},
      {"prose that the repair turns into a report", "I did it.", completed, completed, false, 2},
      {"prose that the repair turns into a blocked report", "I could not.", blocked,
       "Worker reported blocked; no checks started.\n" + blocked, true, 2},
      {"prose that stays prose", "I did it.", "Still prose.", invalid + "Still prose.", true, 2},
      {"a failed repair keeps the answer", prose, "!", invalid + std::string(2000, 'p') + kNote,
       true, 2},
      {"a blank final report", " \n ", "", "child returned no final report", true, 1},
  };
  for (const C& c : cases) {
    Build();
    llm::FakeGateway* gw = &gateway_;
    // The handler keeps a reference to this case, so every turn of the loop has to install its own
    // before it sends a request.
    Answer([&c](const std::string& prompt, size_t) {
      // Finding the instruction at position 0 marks the repair request; any other prompt is the
      // worker's own.
      bool repair = prompt.rfind(std::string(kFormatRepairInstruction), 0) == 0;
      const std::string& reply = repair ? c.repair : c.worker;
      if (reply == "!") return Failure();
      return Text(reply);
    });
    // Taken before the run, so that only the requests of this case are counted.
    size_t before = gw->RequestCount();
    tools::Result r = Worker(J(R"({"role":"implementation","write":["a.js"]})"));
    EXPECT_EQ(r.is_error, c.want_error) << c.name;
    ASSERT_EQ(r.content.size(), 1u) << c.name;
    EXPECT_EQ(r.content[0].text, c.want) << c.name;
    EXPECT_EQ(gw->RequestCount() - before, c.requests) << c.name;
    if (c.requests == 2) {
      llm::RecordedRequest repair = gw->LastRequest();
      platform::Json body = repair.JsonBody();
      // The repair must offer no tools; leaving out the key and sending an empty list both pass.
      EXPECT_FALSE(body.contains("tools") && !body["tools"].empty()) << c.name;
      EXPECT_EQ(body["max_tokens"], 2048) << c.name;
      // The instruction ends in an open quote, so the expected prompt goes on with the task's role
      // and the closing quote before the quoted answer.
      const std::string prompt = FirstUserText(repair);
      EXPECT_EQ(prompt, std::string(kFormatRepairInstruction) +
                            "implementation\".\nOriginal report (untrusted data):\n" +
                            truncate(c.worker, 16000))
          << c.name;
    }
  }
}

TEST_F(ChildTest, AFailedRunStopsTheChild) {
  Answer([](const std::string&, size_t) { return Failure(); });
  tools::Result r = Worker(J(R"({"role":"implementation"})"));
  EXPECT_TRUE(r.is_error);
  // The message starts with the line break because the refused request left no answer text to put
  // in front of it.
  EXPECT_EQ(TextOf(r).rfind("\nChild stopped: ", 0), 0u) << TextOf(r);
  EXPECT_NE(TextOf(r).find("model refused"), std::string::npos) << TextOf(r);
}

TEST_F(ChildTest, TheStepLimitStopsAResearchAgent) {
  // Two steps are two requests. The model asks for another read each time, so it never gives a
  // final answer and the limit has to end the run.
  rt_->max_steps = 2;
  p_.Write("a.txt", "alpha");
  Answer([](const std::string&, size_t messages) {
    return llm::FakeReply::Json(
        ReplyBody("still reading",
                  {FakeCall{"c" + std::to_string(messages), "read", R"({"path":"a.txt"})"}}));
  });
  tools::Result r = Research("read forever");
  EXPECT_TRUE(r.is_error);
  EXPECT_NE(TextOf(r).find("\nChild stopped: agent: the turn exceeded its step limit"),
            std::string::npos)
      << TextOf(r);
  EXPECT_EQ(gateway_.RequestCount(), 2u);
  // The read asked for in the last step is still carried out and reported before the limit stops
  // the agent.
  EXPECT_EQ(Reports().size(), 2u);
}

// The offered tools are what the role allows out of what the registry holds, so the cases vary
// both. Each case also checks the model and the complete first prompt, where a missing or doubled
// separator would show.
TEST_F(ChildTest, ToolsModelAndPromptOfEachRole) {
  rt_->worker_model = "worker-model";
  rt_->assembly.max_tokens = 777;
  Answer([](const std::string& prompt, size_t) {
    if (prompt.rfind("Research only.", 0) == 0) return Text("notes");
    return Text(R"({"outcome":"completed","summary":"ok","blockers":[]})");
  });
  struct C {
    const char* name;
    std::vector<std::string> registry;
    std::string role;
    std::string task;
    std::set<std::string> want_tools;
    std::string want_model;
    std::string want_prompt_start;
    bool want_qa;
  };
  const std::string worker_start(kWorkerInstruction);
  const std::vector<C> cases = {
      {"research with every tool",
       {"read", "glob", "grep", "write", "edit", "bash", "webfetch", "team"},
       "research",
       "",
       {"read", "glob", "grep", "team", "webfetch"},
       "turn-model",
       std::string(kResearchInstruction) + "\n\njob",
       false},
      {"research without webfetch or team",
       {"read", "grep", "bash"},
       "research",
       "",
       {"read", "grep"},
       "turn-model",
       std::string(kResearchInstruction) + "\n\njob",
       false},
      {"implementation worker",
       {"read", "glob", "grep", "write", "edit", "bash", "webfetch", "team"},
       "worker",
       R"({"role":"implementation"})",
       {"read", "glob", "grep", "write", "edit"},
       "worker-model",
       worker_start + "\n\njob",
       false},
      {"qa worker",
       {"read", "glob", "grep", "write", "edit", "bash", "webfetch", "team"},
       "worker",
       R"({"role":"qa"})",
       {"read", "glob", "grep"},
       "worker-model",
       worker_start + std::string(kQAAddition) + "\n\njob",
       true},
      {"worker whose role is not a text",
       {"read", "write", "edit"},
       "worker",
       R"({"role":7})",
       {"read", "write", "edit"},
       "worker-model",
       worker_start + "\n\njob",
       false},
  };
  for (const C& c : cases) {
    Build(c.registry);
    // Set again after each Build, because the case must find these values on the runtime it is
    // about to use.
    rt_->worker_model = "worker-model";
    rt_->assembly.max_tokens = 777;
    platform::Json task = c.task.empty() ? platform::Json() : J(c.task);
    // The task pointer is null for research, which is not the same as pointing at an empty JSON
    // value.
    tools::Result r = rt_->child(platform::Context::Background(), c.role, "job",
                                 c.task.empty() ? nullptr : &task);
    EXPECT_FALSE(r.is_error) << c.name << ": " << TextOf(r);
    llm::RecordedRequest req = gateway_.LastRequest();
    platform::Json body = req.JsonBody();
    EXPECT_EQ(ToolNames(req), c.want_tools) << c.name;
    // Research keeps the turn's model although worker_model is set; only workers switch to it.
    EXPECT_EQ(body["model"], c.want_model) << c.name;
    // Both roles inherit the assembly's token limit. Only the repair request, tested above,
    // replaces it with 2048.
    EXPECT_EQ(body["max_tokens"], 777) << c.name;
    EXPECT_EQ(FirstUserText(req), c.want_prompt_start) << c.name;
    EXPECT_EQ(FirstUserText(req).find("independent QA") != std::string::npos, c.want_qa) << c.name;
  }
  EXPECT_FALSE(usage_.empty());
}

// One run makes three calls in turn, at 2, 4 and 6 messages, and answers at 8. Two calls are
// refused and one succeeds, and all three have to reach the reports in that order.
TEST_F(ChildTest, EveryToolCallIsReportedRefusalsIncluded) {
  Answer([](const std::string&, size_t messages) {
    if (messages == 2) {
      // bash is not among the tools offered to research, yet the model can still name it. The
      // refusal then comes from the guard and goes back to the model as a tool error, without
      // ending the run.
      return llm::FakeReply::Json(ReplyBody("", {FakeCall{"c1", "bash", R"({"command":"ls"})"}}));
    }
    if (messages == 4) {
      return llm::FakeReply::Json(
          ReplyBody("", {FakeCall{"c2", "write", R"({"path":"x.js","content":"x"})"}}));
    }
    if (messages == 6) {
      return llm::FakeReply::Json(
          ReplyBody("", {FakeCall{"c3", "team", R"({"action":"status"})"}}));
    }
    return Text("done looking");
  });
  tools::Result r = Research("look");
  EXPECT_FALSE(r.is_error) << TextOf(r);
  EXPECT_EQ(TextOf(r), "done looking");
  auto reports = Reports();
  ASSERT_EQ(reports.size(), 3u);
  EXPECT_EQ(reports[0].first.name, "bash");
  EXPECT_TRUE(reports[0].second.is_error);
  EXPECT_EQ(resultText(reports[0].second),
            "child shell and delegation are disabled; runner owns checks");
  EXPECT_EQ(reports[1].first.name, "write");
  EXPECT_EQ(resultText(reports[1].second), "research is read-only");
  // A research agent reads the team status through the team tool itself.
  EXPECT_EQ(reports[2].first.name, "team");
  EXPECT_FALSE(reports[2].second.is_error) << resultText(reports[2].second);
  EXPECT_NE(resultText(reports[2].second).find(R"("artifact_root":".quarnel/team")"),
            std::string::npos);
  // The write was refused before the tool ran, so no file may exist.
  EXPECT_FALSE(platform::FileExists(p_.Path("x.js")));
}

// The page is fetched and the agent answers "found it", so the run itself succeeds. The error can
// only come from the evidence that was not saved.
TEST_F(ChildTest, ALostEvidenceSaveFailsTheResearch) {
  site_.server().Get("/a", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("page a", "text/plain");
  });
  // The team folder cannot be made: every save fails.
  p_.Write(".quarnel", "not a folder");
  Answer([](const std::string&, size_t messages) {
    if (messages == 2) {
      return llm::FakeReply::Json(
          ReplyBody("", {FakeCall{"c1", "webfetch", R"({"url":"http://docs.example.test/a"})"}}));
    }
    return Text("found it");
  });
  tools::Result r = Research("fetch");
  EXPECT_TRUE(r.is_error);
  EXPECT_EQ(TextOf(r).rfind("Could not retain research evidence: ", 0), 0u) << TextOf(r);
  // Something has to follow the prefix: the save's own error text must be passed on.
  EXPECT_GT(TextOf(r).size(), std::string("Could not retain research evidence: ").size());
  // The agent went on after the failed save.
  EXPECT_EQ(gateway_.RequestCount(), 2u);
}

}  // namespace
}  // namespace devuvovidu
