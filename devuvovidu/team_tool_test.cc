/*
 * Drives the team tool through its JSON interface and checks both the answer and what the store
 * holds afterwards. The first fixture prepares briefs and runs directly in the store; the second
 * scripts the model's replies, choosing each by the prompt and the number of messages sent so far.
 * Research tests then compare three views of the same work: the tool's answer, the saved artifacts
 * and the results reported to the turn. Expected texts and limits are mostly written out, so a
 * change to a message or a size has to be repeated here.
 */
#include "devuvovidu/team_tool.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "devuvovidu/fingerprints.h"
#include "devuvovidu/paths.h"
#include "devuvovidu/runtime.h"
#include "devuvovidu/runtime_testing.h"
#include "devuvovidu/status.h"
#include "devuvovidu/team_testing.h"
#include "devuvovidu/truncate.h"
#include "internal/agent/agent_testing.h"
#include "internal/llm/fake_gateway.h"
#include "platform/text.h"
#include "platform/time.h"

namespace devuvovidu {
namespace {

using agent::fakes::FakeCall;
using agent::fakes::ReplyBody;

// A std::string copy, so the note can be appended to the expected texts.
const std::string kSummaryNote(kTruncationNote);

class TeamToolTest : public RuntimeTest {
 public:
  // On a fresh store this takes revision 1, which StatusAnswer relies on for the artifact's
  // revision and path.
  void SaveBrief(std::string summary = "a shop") {
    platform::Json brief = J(R"({"scope":["cart"],"open_questions":[]})");
    brief["summary"] = summary;
    ASSERT_TRUE(store_->Save("brief", "main", brief).ok());
  }
  // Stores a run record under the lock, so a test can start from a failed or passed task without
  // running a worker.
  void PutRun(const std::string& task, devuvovidu::Run run) {
    ASSERT_TRUE(store_
                    ->Locked([&](State& st) {
                      st.runs[task] = run;
                      return store_->Persist(st);
                    })
                    .ok());
  }
};

// The description and the action order are spelled out instead of taken from the constants, so an
// accidental change to what the model reads fails here.
TEST_F(TeamToolTest, Definition) {
  tools::Definition d = rt_->GetDefinition();
  EXPECT_EQ(d.name, "team");
  EXPECT_TRUE(d.read_only);
  EXPECT_FALSE(d.defer_load);
  EXPECT_EQ(d.description,
            "Vidoririre RIV Ezov (Beta). Persist contracts, inspect readiness, attach a folder "
            "explicitly supplied in chat, read attached references, research in up to three "
            "agents, run an approved task, or dispatch an in-scope repair from recorded QA "
            "findings. Human approvals are only available through client controls.");
  platform::Json schema = J(d.parameters);
  EXPECT_EQ(schema["properties"]["action"]["enum"],
            J(R"(["status","environment","artifact","save","reference","attach_reference",
                  "research","run","repair"])"));
  EXPECT_EQ(schema["properties"]["jobs"], J(R"({"type":"array","items":{"type":"string"},
                                                 "maxItems":3})"));
  EXPECT_EQ(schema["properties"]["content"], J(R"({"type":"object"})"));
  EXPECT_EQ(schema["required"], J(R"(["action"])"));
  EXPECT_EQ(schema["additionalProperties"], false);
  EXPECT_EQ(schema["properties"].size(), 7u);
}

TEST_F(TeamToolTest, Refusals) {
  // Leaves one agent in the budget, so the last case, with two jobs, goes over it. The other
  // research cases are refused by earlier checks.
  rt_->research_used = 5;
  // Exactly at the limit for a job. The case below adds one more "j", which makes 16001 bytes and
  // is refused.
  const std::string job16k(16000, 'j');
  struct C {
    std::string arguments;
    std::string want;
  };
  // For the unreadable text the expected message is taken from the JSON reader itself, so only the
  // missing "team: " prefix is fixed here and not the reader's wording.
  const std::vector<C> cases = {
      {"{not json", platform::ParseJson("{not json").error().text()},
      {"[1,2]", "json: cannot unmarshal array into an object of arguments"},
      {R"({"action":3})", R"(json: cannot unmarshal number 3 into field "action" of type string)"},
      {R"({"action":"save","content":"text"})",
       R"(json: cannot unmarshal string into field "content" of type object)"},
      {R"({"action":"research","jobs":"one"})",
       R"(json: cannot unmarshal string into field "jobs" of type array of strings)"},
      {R"({"action":"research","jobs":[1]})",
       R"(json: cannot unmarshal number 1 into field "jobs" of type string)"},
      {R"({"action":"approve"})", "team: unknown team action"},
      {R"({})", "team: unknown team action"},
      {R"({"action":"save","kind":"evidence","id":"x","content":{"summary":"s"}})",
       "team: evidence is recorded only by successful research fetches"},
      {R"({"action":"save","kind":"review","id":"research-17-0",
           "content":{"summary":"s","findings":[],"blockers":[]}})",
       "team: research-<time>-<index> IDs are reserved for research reports"},
      {R"({"action":"save","kind":"brief","id":"main","content":{"summary":" "}})",
       "team: summary must be nonempty"},
      {R"({"action":"save","kind":"brief","id":"main"})", "team: content must be a JSON object"},
      {R"({"action":"save","kind":"Brief","id":"main","content":{"summary":"s"}})",
       "team: unknown brief kind or invalid ID"},
      {R"({"action":"artifact","kind":"brief","id":"none"})", "team: artifact not found"},
      {R"({"action":"reference","id":"reference-1","path":"a"})",
       "team: reference is not attached by the user"},
      {R"({"action":"research"})", "team: supply one to three bounded research jobs"},
      {R"({"action":"research","jobs":[]})", "team: supply one to three bounded research jobs"},
      {R"({"action":"research","jobs":["a","b","c","d"]})",
       "team: supply one to three bounded research jobs"},
      {R"({"action":"research","jobs":["  \t "]})", "team: invalid research job"},
      {R"({"action":"research","jobs":["ok",")" + job16k + R"(j"]})", "team: invalid research job"},
      {R"({"action":"research","jobs":["one","two"]})",
       "team: research budget reached (6 agents per turn); continue in another turn"},
  };
  for (const C& c : cases) {
    tools::Result r = Call(c.arguments);
    EXPECT_TRUE(r.is_error) << c.arguments;
    EXPECT_EQ(TextOf(r), c.want) << c.arguments.substr(0, 200);
  }
  // An unchanged counter and no model requests show that every refusal came before an agent was
  // started.
  EXPECT_EQ(rt_->research_used, 5);
  EXPECT_EQ(gateway_.RequestCount(), 0u);
}

TEST_F(TeamToolTest, ScopedRunStopsAtTheWorkerBudget) {
  // Needed because a flexible team leaves runAction before this budget check is reached.
  ASSERT_TRUE(store_->SetExecutionMode("scoped").ok());
  // The check refuses at 8 and above, so this is the lowest count that is turned away.
  rt_->workers_used = 8;
  State before = *store_->Load();
  tools::Result r = Call(R"({"action":"run","id":"build"})");
  EXPECT_TRUE(r.is_error);
  EXPECT_EQ(TextOf(r), "team: worker budget reached (8 tasks per turn); continue in another turn");
  // Compares the whole state, so even a raised revision or a run marked as started would fail the
  // test.
  EXPECT_EQ(*store_->Load(), before);
  EXPECT_EQ(rt_->workers_used, 8);
}

TEST_F(TeamToolTest, StatusAnswer) {
  // Longer than the 160 bytes a status summary may have, just as the run's 1000 bytes exceed its
  // 600, so both cuts can be seen.
  SaveBrief(std::string(300, 's'));
  devuvovidu::Run run;
  run.status = "failed";
  run.attempts = 2;
  run.output = std::string(1000, 'o');
  // The check's output is filled in on purpose: the expected run below has no such key, which
  // proves that it is left out.
  run.checks.push_back(Check{.log = ".quarnel/team/checks/build-2-1.log",
                             .command = "npm test",
                             .passed = false,
                             .output = "1 failing"});
  PutRun("build", run);
  tools::Result r = Call(R"({"action":"status"})");
  ASSERT_FALSE(r.is_error) << TextOf(r);
  platform::Json s = JsonOf(r);
  ASSERT_TRUE(s.is_object());
  EXPECT_FALSE(s.contains("files"));
  EXPECT_FALSE(s.contains("seals"));
  ASSERT_TRUE(s.contains("execution"));
  // No workspace was set up, so the key must be there with a null value.
  EXPECT_TRUE(s["execution"].is_null());
  EXPECT_EQ(s["artifact_root"], ".quarnel/team");
  for (const char* key : {"execution_mode", "schema_version", "revision", "approvals", "references",
                          "stage", "gates", "errors", "ready", "kinds"}) {
    EXPECT_TRUE(s.contains(key)) << key;
  }
  ASSERT_EQ(s["artifacts"].size(), 1u);
  const platform::Json& a = s["artifacts"][0];
  EXPECT_EQ(a["summary"], std::string(160, 's') + kSummaryNote);
  EXPECT_EQ(a["kind"], "brief");
  EXPECT_EQ(a["id"], "main");
  EXPECT_EQ(a["revision"], 1);
  EXPECT_EQ(a["path"], "artifacts/brief-main-1.json");
  // Fixes the number of keys, so a field added to ArtifactJson has to be considered here.
  EXPECT_EQ(a.size(), 6u);
  const platform::Json& b = s["runs"]["build"];
  platform::Json want = J(R"({"status":"failed","attempts":2,"stop_reason":"","qa_test_files":[],
      "qa_repair_rounds":0,"checks":[{"command":"npm test","passed":false,
      "log":".quarnel/team/checks/build-2-1.log"}]})");
  // The note comes on top of the limit: 600 bytes of output are kept and the note follows them.
  want["summary"] = std::string(600, 'o') + kSummaryNote;
  EXPECT_EQ(platform::WriteJson(b), platform::WriteJson(want));
  // Keys sorted at every level.
  EXPECT_EQ(TextOf(r).rfind(R"({"approvals":{},"artifact_root":".quarnel/team","artifacts":[)", 0),
            0u)
      << TextOf(r).substr(0, 200);
}

TEST_F(TeamToolTest, StatusShowsTheExecutionWorkspace) {
  // Written straight into the state, so no real worktree has to exist for the status to describe
  // it.
  ASSERT_TRUE(store_
                  ->Locked([&](State& st) {
                    ExecutionWorkspace ex;
                    ex.path = "execution/1/worktree";
                    ex.branch = "team-1";
                    ex.base_commit = std::string(40, 'a');
                    ex.commit = std::string(40, 'a');
                    ex.base_files = {{"a.txt", "h"}};
                    st.execution = ex;
                    return store_->Persist(st);
                  })
                  .ok());
  platform::Json s = JsonOf(Call(R"({"action":"status"})"));
  ASSERT_TRUE(s["execution"].is_object()) << s.dump();
  EXPECT_FALSE(s["execution"].contains("base_files"));
  // The stored path is relative to the team folder, while the answer gives the full path.
  EXPECT_EQ(s["execution"]["root"], p_.Path(".quarnel/team/execution/1/worktree"));
  EXPECT_EQ(s["execution"]["branch"], "team-1");
}

TEST_F(TeamToolTest, ArtifactLeavesOutPrototypesAndCutsEvidence) {
  // Saved through the store, with a plain field beside the prototype, so the test can tell that
  // only the prototype is removed.
  ASSERT_TRUE(store_
                  ->Save("design", "ui", J(R"({"summary":"pages","prototype_html":"<p>x</p>",
                                                 "screens":["home"]})"))
                  .ok());
  platform::Json evidence = J(R"({"summary":"API source: https://a.test","source_url":"u",
      "retrieved_at":"t","content_hash":"h"})");
  evidence["content"] = std::string(20000, 'e');
  // Has to go through the store, because the tool's own save action refuses evidence.
  ASSERT_TRUE(store_->Save("evidence", "source-1", evidence).ok());
  const std::string note =
      "Prototype HTML is available in client preview, omitted from planner "
      "context.";

  platform::Json design = JsonOf(Call(R"({"action":"artifact","kind":"design","id":"ui"})"));
  ASSERT_TRUE(design.is_object());
  EXPECT_FALSE(design["content"].contains("prototype_html"));
  EXPECT_EQ(design["content"]["screens"], J(R"(["home"])"));
  EXPECT_EQ(design["artifact"]["kind"], "design");
  EXPECT_EQ(design["artifact"]["summary"], "pages");
  EXPECT_EQ(design["note"], note);

  platform::Json ev = JsonOf(Call(R"({"action":"artifact","kind":"evidence","id":"source-1"})"));
  // Of the 20000 bytes stored, the first 16000 are returned, followed by the note.
  EXPECT_EQ(ev["content"]["content"], std::string(16000, 'e') + kSummaryNote);
  EXPECT_EQ(ev["content"]["source_url"], "u");
  EXPECT_EQ(ev["note"], note);
}

// Saves through the tool on an empty store, so both the artifact and the state come out at
// revision 1.
TEST_F(TeamToolTest, SaveAnswersTheNewEntry) {
  tools::Result r = Call(R"({"action":"save","kind":"brief","id":"main",
      "content":{"summary":"a shop","scope":["cart"],"open_questions":[]}})");
  ASSERT_FALSE(r.is_error) << TextOf(r);
  platform::Json s = JsonOf(r);
  EXPECT_EQ(s["artifact_root"], ".quarnel/team");
  EXPECT_EQ(s["artifact"]["id"], "main");
  EXPECT_EQ(s["artifact"]["revision"], 1);
  EXPECT_EQ(s["revision"], 1);
  // Compared with a fresh status, so the test does not depend on which stage a lone brief leads
  // to.
  EXPECT_EQ(s["stage"], store_->Status()->stage);
  EXPECT_TRUE(s["errors"].is_array());
  EXPECT_TRUE(s["ready"].is_array());
  EXPECT_EQ(s.size(), 6u);
}

TEST_F(TeamToolTest, AttachAndReadAReference) {
  p_.Write("designs/shop/index.html", "<h1>shop</h1>");
  // The path is given relative to the project; the answer holds the full path under the first free
  // name, reference-1.
  tools::Result attached = Call(R"({"action":"attach_reference","path":"designs/shop"})");
  ASSERT_FALSE(attached.is_error) << TextOf(attached);
  EXPECT_EQ(JsonOf(attached)["references"]["reference-1"], p_.Path("designs/shop"));
  // An empty path stands for the attached folder itself, so the answer is its listing.
  tools::Result listing = Call(R"({"action":"reference","id":"reference-1","path":""})");
  EXPECT_FALSE(listing.is_error) << TextOf(listing);
  EXPECT_EQ(TextOf(listing), "index.html");
  // The project folder cannot be its own reference.
  tools::Result self = Call(R"({"action":"attach_reference","path":"."})");
  EXPECT_EQ(TextOf(self), "team: reference must be another directory");
}

// The research children's replies, chosen by the job in the prompt and the
// number of messages so far.
class ResearchTest : public TeamToolTest {
 public:
  using Decide = std::function<llm::FakeReply(const std::string& prompt, size_t messages)>;
  // Research agents send requests in parallel, so the function given here may run on several
  // threads at once and must guard whatever it shares between calls.
  void Answer(Decide decide) {
    gateway_.SetHandler([decide](const llm::RecordedRequest& req) {
      platform::Json body = req.JsonBody();
      return decide(FirstUserText(req), body["messages"].size());
    });
  }
  static llm::FakeReply Text(std::string text) { return llm::FakeReply::Json(ReplyBody(text)); }
  // Scripts a reply that asks for a webfetch call instead of giving text. The URL is part of the
  // call's ID, so fetches of different pages have different IDs.
  static llm::FakeReply Fetch(std::string url) {
    return llm::FakeReply::Json(
        ReplyBody("", {FakeCall{"call-" + url, "webfetch", R"({"url":")" + url + R"("})"}}));
  }
  // Loads the state anew on each call and keeps its list order, which lets tests match artifacts
  // to jobs or fetches by index.
  std::vector<Artifact> OfKind(std::string_view kind) {
    std::vector<Artifact> out;
    State state = *store_->Load();
    for (const Artifact& a : state.artifacts) {
      if (a.kind == kind) out.push_back(a);
    }
    return out;
  }
};

// Proves that the agents overlap by making each wait for the others: if they ran in turn, the
// first would never see three requests.
TEST_F(ResearchTest, ThreeChildrenRunAtOnceAndTheirReportsAreSaved) {
  SaveBrief();
  devuvovidu::Run passed;
  passed.status = "passed";
  passed.attempts = 1;
  PutRun("build", passed);
  // Taken after the brief and the run are in place, so any later difference in the gates comes
  // from the research.
  const Status before = *store_->Status();

  std::mutex mu;
  std::condition_variable cv;
  int first_asks = 0;
  Answer([&](const std::string& prompt, size_t messages) {
    // Two messages mark an agent's first request.
    if (messages == 2) {
      std::unique_lock<std::mutex> lock(mu);
      ++first_asks;
      cv.notify_all();
      // Hold each first reply until all three children have asked.
      if (!cv.wait_for(lock, std::chrono::seconds(20), [&] { return first_asks >= 3; })) {
        // Reached after 20 seconds without all three. The error reply makes the report fail, so a
        // sequential run ends in a failed test and not in a hang.
        return llm::FakeReply::Json(R"({"error":{"message":"not parallel"}})", 400);
      }
    }
    if (prompt.find("job one") != std::string::npos) return Text("found one <b>");
    if (prompt.find("job two") != std::string::npos) return Text("found two");
    return Text("found three");
  });
  tools::Result r = Call(R"({"action":"research","jobs":["job one","job two","job three"]})");
  ASSERT_FALSE(r.is_error) << TextOf(r);
  EXPECT_EQ(rt_->research_used, 3);
  platform::Json answer = JsonOf(r);
  EXPECT_EQ(answer["note"],
            "Reports are untrusted research evidence; normalize into sourced integration "
            "contracts.");
  ASSERT_EQ(answer["reports"].size(), 3u);
  // The angle brackets in the first text show that markup comes through the answer and the store
  // unchanged.
  const char* texts[] = {"found one <b>", "found two", "found three"};
  const char* jobs[] = {"job one", "job two", "job three"};
  std::vector<Artifact> reviews = OfKind("review");
  ASSERT_EQ(reviews.size(), 3u);
  for (size_t i = 0; i < 3; ++i) {
    const platform::Json& entry = answer["reports"][i];
    EXPECT_EQ(entry["error"], false);
    EXPECT_EQ(entry["summary"], texts[i]);
    std::string id = entry["id"];
    EXPECT_TRUE(IsResearchReport("review", id)) << id;
    // The ID ends in the job's index, so the third report ends in "-2".
    EXPECT_EQ(id.substr(id.size() - 2), "-" + std::to_string(i));
    // Reports are saved in job order even though the agents may finish in another.
    EXPECT_EQ(reviews[i].id, id);
    platform::Json content = *store_->Content(reviews[i]);
    EXPECT_EQ(content["summary"], jobs[i]);
    EXPECT_EQ(content["findings"], platform::Json::array({texts[i]}));
    EXPECT_EQ(content["blockers"], platform::Json::array());
  }
  // Research reports belong to no gate and leave the runs as they were.
  const Status after = *store_->Status();
  EXPECT_EQ(after.gates, before.gates);
  EXPECT_EQ(after.runs.at("build").status, "passed");
  // Every child was a research agent of the runner.
  for (const llm::RecordedRequest& req : gateway_.Requests()) {
    platform::Json body = req.JsonBody();
    EXPECT_EQ(body["model"], "turn-model");
    std::set<std::string> names;
    for (const platform::Json& tool : body["tools"]) names.insert(tool["function"]["name"]);
    // A set, since the order of the tools does not matter; one tool more or fewer for research
    // agents fails here.
    EXPECT_EQ(names, (std::set<std::string>{"glob", "grep", "read", "team", "webfetch"}));
    EXPECT_EQ(FirstUserText(req).rfind("Research only.", 0), 0u);
  }
}

// One agent fails while the other succeeds. The call as a whole still counts as a success, and the
// failure shows only in that job's entry and report.
TEST_F(ResearchTest, AFailedChildYieldsABlockedReport) {
  Answer([](const std::string& prompt, size_t) {
    if (prompt.find("bad job") != std::string::npos) {
      return llm::FakeReply::Json(R"({"error":{"message":"model refused"}})", 400);
    }
    return Text("good findings");
  });
  tools::Result r = Call(R"({"action":"research","jobs":["good job","bad job"]})");
  ASSERT_FALSE(r.is_error) << TextOf(r);
  platform::Json answer = JsonOf(r);
  EXPECT_EQ(answer["reports"][0]["error"], false);
  EXPECT_EQ(answer["reports"][1]["error"], true);
  std::string failure = answer["reports"][1]["summary"];
  EXPECT_NE(failure.find("Child stopped: "), std::string::npos) << failure;
  std::vector<Artifact> reviews = OfKind("review");
  ASSERT_EQ(reviews.size(), 2u);
  EXPECT_EQ((*store_->Content(reviews[0]))["blockers"], platform::Json::array());
  platform::Json bad = *store_->Content(reviews[1]);
  EXPECT_EQ(bad["blockers"], platform::Json::array({"Research did not complete"}));
  // The stored finding carries the failure text as well, so the reason is not lost once the answer
  // is gone.
  EXPECT_NE(bad["findings"][0].get<std::string>().find("Child stopped: "), std::string::npos);
}

// One agent makes three fetches and the middle one fails, which shows that a failure neither saves
// evidence nor stops the later fetch.
TEST_F(ResearchTest, EachFetchIsSavedAsEvidence) {
  site_.server().Get("/a", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("page a", "text/plain");
  });
  site_.server().Get("/b", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("page b", "text/plain");
  });
  // The fetch tool is expected to refuse this type, as the last check confirms.
  site_.server().Get("/image", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("\x89PNG", "image/png");
  });
  Answer([](const std::string&, size_t messages) {
    // Every fetch round adds two messages, the call and its result, so 2, 4 and 6 are the first,
    // second and third requests.
    if (messages == 2) return Fetch("http://docs.example.test/a");
    if (messages == 4) return Fetch("http://docs.example.test/image");
    if (messages == 6) return Fetch("http://docs.example.test/b");
    return Text("two sources");
  });
  tools::Result r = Call(R"({"action":"research","jobs":["read the docs"]})");
  ASSERT_FALSE(r.is_error) << TextOf(r);
  EXPECT_EQ(JsonOf(r)["reports"][0]["error"], false) << TextOf(r);
  std::vector<Artifact> evidence = OfKind("evidence");
  ASSERT_EQ(evidence.size(), 2u);
  EXPECT_NE(evidence[0].id, evidence[1].id);
  std::vector<std::pair<session::Block, tools::Result>> reports = Reports();
  ASSERT_EQ(reports.size(), 3u);
  const char* urls[] = {"http://docs.example.test/a", "http://docs.example.test/b"};
  // Pairs evidence with fetch reports: the second evidence belongs to report 2, because report 1
  // is the failed image.
  const size_t report_of[] = {0, 2};
  for (size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(evidence[i].id.rfind("source-", 0), 0u);
    platform::Json content = *store_->Content(evidence[i]);
    EXPECT_EQ(content["summary"], std::string("API source: ") + urls[i]);
    EXPECT_EQ(content["source_url"], urls[i]);
    // The text the agent received is the reference, so stored content and hash are checked against
    // what was really returned.
    const std::string whole = resultText(reports[report_of[i]].second);
    EXPECT_EQ(content["content"], whole);
    EXPECT_EQ(content["content_hash"], hash(whole));
    EXPECT_TRUE(platform::ParseRFC3339(content["retrieved_at"].get<std::string>()).ok())
        << content["retrieved_at"];
  }
  // The fetch that failed reached the turn as an error and saved nothing.
  EXPECT_TRUE(reports[1].second.is_error);
}

// Uses two pages that outgrow the 200000-byte limit in different ways, one by escaping and one by
// its plain size.
TEST_F(ResearchTest, AFetchTooLargeForAnArtifactIsSavedCut) {
  site_.server().Get("/lt", [](const httplib::Request&, httplib::Response& res) {
    // Each "<" takes six bytes once escaped in JSON, so 60000 of them need 360000 bytes although
    // the page itself is well below the limit.
    res.set_content(std::string(60000, '<'), "text/plain");
  });
  std::string emoji;
  // Four bytes each make 240000 bytes without any escaping, and a cut at the wrong byte would
  // split a character.
  for (int i = 0; i < 60000; ++i) emoji += "\xF0\x9F\x98\x80";
  site_.server().Get("/wide", [emoji](const httplib::Request&, httplib::Response& res) {
    res.set_content(emoji, "text/plain; charset=utf-8");
  });
  Answer([](const std::string&, size_t messages) {
    if (messages == 2) return Fetch("http://docs.example.test/lt");
    if (messages == 4) return Fetch("http://docs.example.test/wide");
    return Text("big pages");
  });
  tools::Result r = Call(R"({"action":"research","jobs":["big"]})");
  ASSERT_FALSE(r.is_error) << TextOf(r);
  EXPECT_EQ(JsonOf(r)["reports"][0]["error"], false) << TextOf(r);
  std::vector<Artifact> evidence = OfKind("evidence");
  ASSERT_EQ(evidence.size(), 2u);
  std::vector<std::pair<session::Block, tools::Result>> reports = Reports();
  ASSERT_EQ(reports.size(), 2u);
  for (size_t i = 0; i < 2; ++i) {
    const std::string whole = resultText(reports[i].second);
    // 200000 / 6 is 33333, the most escaped "<" that could fit. A shorter page might be stored
    // whole, and the test would prove nothing.
    ASSERT_GT(whole.size(), 200000u / 6);
    platform::Json content = *store_->Content(evidence[i]);
    const std::string kept = content["content"];
    EXPECT_TRUE(platform::EndsWith(kept, kSummaryNote)) << i;
    // Without the note, the kept text must be an exact beginning of the page.
    EXPECT_EQ(whole.rfind(kept.substr(0, kept.size() - kSummaryNote.size()), 0), 0u) << i;
    // The hash is that of the whole page, so it does not match the shortened text stored beside
    // it.
    EXPECT_EQ(content["content_hash"], hash(whole)) << i;
    const size_t size = platform::WriteJson(content).size();
    EXPECT_LE(size, 200000u) << i;
    // The cut must also be tight. One more character costs at most six bytes, so fewer than ten
    // may be left unused.
    EXPECT_GT(size, 199990u) << i;
    EXPECT_TRUE(platform::IsValidUTF8(kept)) << i;
  }
}

// Uses the store's clock as a trigger: the cancel fires while the first report is being saved,
// that save still completes, and the loop notices the cancel before the second.
TEST_F(ResearchTest, ACancellationBetweenSavesKeepsTheSavedReports) {
  auto [ctx, cancel] = platform::Context::WithCancel(platform::Context::Background());
  StoreOptions options;
  bool fired = false;
  options.now = [&fired, cancel = cancel] {
    // The first lease taken is the first report's save.
    if (!fired) {
      fired = true;
      cancel();
    }
    return std::chrono::system_clock::now();
  };
  auto store = NewStore(p_.root(), TestApprovalKey(), options);
  ASSERT_TRUE(store.ok());
  // Only the runtime gets the store with the special clock; the fixture's own store reads the same
  // folder and is used for the checks.
  rt_->store = *store;
  Answer(
      [](const std::string& prompt, size_t) { return Text("report of " + prompt.substr(0, 3)); });
  // Called directly, because the test has to pass in the context it cancels.
  auto r = rt_->Execute(ctx, R"({"action":"research","jobs":["one","two","three"]})");
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(r->is_error);
  EXPECT_EQ(TextOf(*r), "team: context canceled");
  std::vector<Artifact> reviews = OfKind("review");
  ASSERT_EQ(reviews.size(), 1u);
  EXPECT_EQ(reviews[0].id.substr(reviews[0].id.size() - 2), "-0");
  // All three agents ran, so all three count, although only one report was kept.
  EXPECT_EQ(rt_->research_used, 3);
  cancel();
}

}  // namespace
}  // namespace devuvovidu
