/*
 * Tests the project, session and branch routes of the local API. A test seeds the project store
 * directly, mostly through WriteConversation, then sends requests with Get, Post or StartTurn and
 * compares the answer's text, so key order, escaping and the final newline often count too.
 * WriteConversation's events get the numbers 0 to 6 in the order they are added, and the expected
 * views, review links and branch points all rest on those numbers. Adding or moving an event there
 * means renumbering the expectations below.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cctype>
#include <string>
#include <thread>
#include <vector>

#include "desktop/internal/api/runner_testing.h"
#include "desktop/internal/api/server_testing.h"
#include "platform/files.h"
#include "platform/json.h"
#include "platform/time.h"
#include "re2/re2.h"

namespace api {
namespace {

using std::chrono::seconds;

// "workspace=<folder>" for a query.
std::string Query(const std::string& folder) {
  // Letters, digits and the four listed marks stay as they are; other bytes become % and two hex
  // digits. "/tmp/a b" gives "workspace=/tmp/a%20b", while a raw & in a folder name would end the
  // parameter early.
  std::string out = "workspace=";
  // The bytes are taken as unsigned because isalnum is undefined for negative values, which a
  // plain char can hold for bytes from 0x80 up.
  for (unsigned char c : folder) {
    if (std::isalnum(c) || c == '/' || c == '-' || c == '_' || c == '.') {
      out += static_cast<char>(c);
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

class SessionsTest : public RouteTest {
 protected:
  // Uses EXPECT because the ASSERT macros return without a value and so do not compile in a
  // function that returns one. The error text is only evaluated when the check fails.
  store::Project OpenProject() {
    platform::Result<store::Project> project = store_->Project(workspace_);
    EXPECT_TRUE(project.ok()) << project.error().text();
    return *project;
  }

  // A session with a user prompt, a reply that edits and writes, their
  // results and a closing reply (turn-1), then a second prompt whose turn
  // (turn-2) was left running with a tool call under way.
  void WriteConversation(const std::string& session_id) {
    // The clock is constant, so the events do not depend on when the test runs.
    session::Log log([] { return int64_t{1700000000000}; });
    // Appends one message as the next event. The assertion inside leaves the lambda only, not
    // WriteConversation.
    auto add = [&log](std::string_view type, std::string role, std::vector<session::Block> blocks,
                      std::string source = "") {
      platform::Result<session::Event> e =
          log.Append(type, session::Message{std::move(role), std::move(blocks), std::move(source)},
                     session::AppendOp());
      ASSERT_TRUE(e.ok()) << e.error().text();
    };
    // This is event 0. The session view leaves it out, yet the session list counts it.
    add(session::kSystemMessage, "system", {session::Text("you are a coder")});
    add(session::kUserMessage, "user", {session::Text("fix <it>")}, "user");
    // Event 2 has its text in two blocks, which the view must join into "Let me look.". The edit
    // names "./src/a.txt" while the review's diff below names "src/a.txt", so the view can only
    // pair the two by treating both spellings as one path.
    add(session::kAssistantMessage, "assistant",
        {session::Text("Let me "), session::Text("look."),
         session::ToolCall("c1", "edit", "{\"path\":\"./src/a.txt\",\"old\":\"x\",\"new\":\"y\"}"),
         session::ToolCall("c2", "write", "{\"path\":\"b.txt\",\"content\":\"b\"}")});
    // Event 3 answers both calls in one message. One of the two results is an error, and that is
    // enough for the view to mark the whole message with isError.
    add(session::kToolResult, "tool",
        {session::ToolResult("c1", "edited", false), session::ToolResult("c2", "denied", true)},
        "tool:edit");
    add(session::kAssistantMessage, "assistant", {session::Text("Done.")});
    add(session::kUserMessage, "user", {session::Text("and more")}, "user");
    // Event 6 calls c3 and no result follows, which is how a turn cut off in the middle of a tool
    // call looks in the log.
    add(session::kAssistantMessage, "assistant",
        {session::ToolCall("c3", "bash", "{\"command\":\"make\"}")});
    store::Project project = OpenProject();
    ASSERT_TRUE(project.Append(session_id, log.Events()).ok());

    // The review of turn-1 is appended twice under the same turn id, first running and then
    // completed. The view is expected to show only the later record.
    store::Review first;
    first.turn_id = "turn-1";
    first.assistant_seq = -1;
    first.status = "running";
    ASSERT_TRUE(project.AppendReview(session_id, first).ok());
    // 4 is the number of the "Done." reply, and the view attaches the review to the message with
    // that number.
    first.assistant_seq = 4;
    first.status = "completed";
    first.verification.status = "not_run";
    // Only steps is set. The view must pass the summary on as stored: it shows toolCalls 0
    // although two tools are listed.
    first.summary.steps = 2;
    first.tools = {{"c1", "edit", "{\"path\":\"./src/a.txt\"}", "edited", false},
                   {"c2", "write", "{\"path\":\"b.txt\"}", "denied", true}};
    first.diffs = {{"", "src/a.txt", 1, 1, {{"del", "x"}, {"add", "y"}}}};
    ASSERT_TRUE(project.AppendReview(session_id, first).ok());
    // turn-2 gets no closing record and keeps -1, which matches no event, so its review cannot be
    // attached to a message.
    store::Review second;
    second.turn_id = "turn-2";
    second.assistant_seq = -1;
    second.status = "running";
    ASSERT_TRUE(project.AppendReview(session_id, second).ok());
  }
};

TEST_F(SessionsTest, Projects) {
  EXPECT_EQ(Get("/api/projects").body, "{\"projects\":[]}\n");
  store::Project work = OpenProject();
  // Opening a project through the store is enough to have it listed; the test does not create this
  // folder on disk.
  ASSERT_TRUE(store_->Project(dir_ + "/a folder").ok());
  platform::TestHttpResult r = Get("/api/projects");
  EXPECT_EQ(r.status, 200);
  // The expected text takes its id from this second opening, so opening a folder again must give
  // the same project.
  platform::Result<store::Project> other = store_->Project(dir_ + "/a folder");
  // "a folder" is expected ahead of "work", although work was opened first.
  EXPECT_EQ(r.body, "{\"projects\":[{\"id\":\"" + other->id() + "\",\"workspace\":\"" +
                        other->workspace() + "\",\"name\":\"a folder\"},{\"id\":\"" + work.id() +
                        "\",\"workspace\":\"" + work.workspace() + "\",\"name\":\"work\"}]}\n");
}

TEST_F(SessionsTest, SessionList) {
  const std::string missing = "{\"error\":\"a workspace query parameter is required\"}\n";
  EXPECT_EQ(Get("/api/sessions").body, missing);
  // A parameter without a value is refused just like an absent one.
  EXPECT_EQ(Get("/api/sessions?workspace=").body, missing);
  EXPECT_EQ(Get("/api/sessions?other=1").status, 400);
  // A folder never seen before: no sessions, and an empty project now.
  ASSERT_TRUE(platform::MakeDirs(dir_ + "/new one", 0700).ok());
  // Asking for the sessions of an existing folder registers it as a project, which the check of
  // /api/projects after it relies on.
  platform::TestHttpResult fresh = Get("/api/sessions?" + Query(dir_ + "/new one"));
  EXPECT_EQ(fresh.status, 200);
  EXPECT_EQ(fresh.body, "{\"sessions\":[]}\n");
  EXPECT_NE(Get("/api/projects").body.find("\"name\":\"new one\""), std::string::npos);
  // A folder that is not there, or a file, becomes no project...
  ASSERT_TRUE(platform::WriteFile(dir_ + "/a file", "x", 0600).ok());
  // Both refusals are 404 and only the text tells them apart.
  for (const auto& [missing, error] : std::vector<std::pair<std::string, std::string>>{
           {dir_ + "/missing", "no such folder"}, {dir_ + "/a file", "not a folder"}}) {
    platform::TestHttpResult refused = Get("/api/sessions?" + Query(missing));
    EXPECT_EQ(refused.status, 404) << missing;
    EXPECT_EQ(refused.body, "{\"error\":\"" + error + "\"}\n") << missing;
  }
  // Had the refused requests registered their paths, the names would show up in the project list.
  EXPECT_EQ(Get("/api/projects").body.find("missing"), std::string::npos);
  EXPECT_EQ(Get("/api/projects").body.find("a file"), std::string::npos);
  // ...while a project whose folder went away still lists its history.
  ASSERT_TRUE(store_->Project(dir_ + "/gone").ok());
  // This folder is missing on disk just like "/missing" above; the difference is that the store
  // already knows it.
  EXPECT_EQ(Get("/api/sessions?" + Query(dir_ + "/gone")).body, "{\"sessions\":[]}\n");

  WriteConversation("s1");
  // With the parameter given twice, the first one counts.
  platform::TestHttpResult r = Get("/api/sessions?" + Query(workspace_) + "&workspace=ignored");
  EXPECT_EQ(r.status, 200);
  EXPECT_TRUE(RE2::FullMatch(
      r.body,
      R"(\{"sessions":\[\{"id":"s1","updated":"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ","events":7,)"
      R"("preview":"fix \\u003cit\\u003e"\}\]\}\n)"))
      << r.body;
}

TEST_F(SessionsTest, ASessionWithToolCallsDiffsAndAnInterruptedTurn) {
  WriteConversation("s1");
  platform::TestHttpResult r = Get("/api/sessions/s1?" + Query(workspace_));
  ASSERT_EQ(r.status, 200) << r.body;
  // False flags are left out: the result of c1 has no isError, and the completed review has
  // neither stopped nor recoverable.
  const std::string first_review =
      "{\"turnId\":\"turn-1\",\"assistantSeq\":4,\"status\":\"completed\",\"verification\":{"
      "\"status\":\"not_run\"},\"summary\":{\"steps\":2,\"toolCalls\":0,\"filesChanged\":0,"
      "\"linesAdded\":0,\"linesRemoved\":0},\"tools\":[{\"callId\":\"c1\",\"name\":\"edit\","
      "\"arguments\":\"{\\\"path\\\":\\\"./src/a.txt\\\"}\",\"output\":\"edited\"},{\"callId\":"
      "\"c2\",\"name\":\"write\",\"arguments\":\"{\\\"path\\\":\\\"b.txt\\\"}\",\"output\":"
      "\"denied\",\"isError\":true}],\"diffs\":[{\"target\":\"src/a.txt\",\"added\":1,"
      "\"removed\":1,\"lines\":[{\"kind\":\"del\",\"text\":\"x\"},{\"kind\":\"add\",\"text\":"
      "\"y\"}]}]}";
  // The stored status is "running", but no turn is live in this test, so the view reports the turn
  // as interrupted and recoverable.
  const std::string interrupted =
      "{\"turnId\":\"turn-2\",\"assistantSeq\":-1,\"status\":\"interrupted\",\"stopped\":true,"
      "\"recoverable\":true,\"verification\":{\"status\":\"\"},\"summary\":{\"steps\":0,"
      "\"toolCalls\":0,\"filesChanged\":0,\"linesAdded\":0,\"linesRemoved\":0}}";
  // The messages start at 1 because the system message is dropped. The diff block comes right
  // after the call c1 it belongs to, and c2, which has no diff, gets only its tool block. The
  // interrupted review appears twice: under recoveries, and under unattachedReviews because no
  // message has its number.
  const std::string want =
      "{\"messages\":["
      "{\"role\":\"user\",\"text\":\"fix \\u003cit\\u003e\",\"seq\":1,\"blocks\":[{\"kind\":"
      "\"text\",\"text\":\"fix \\u003cit\\u003e\"}]},"
      "{\"role\":\"assistant\",\"text\":\"Let me look.\",\"seq\":2,\"blocks\":["
      "{\"kind\":\"text\",\"text\":\"Let me look.\"},"
      "{\"kind\":\"tool\",\"id\":\"c1\",\"tool\":\"edit\",\"arguments\":\"{\\\"path\\\":\\\"./"
      "src/a.txt\\\",\\\"old\\\":\\\"x\\\",\\\"new\\\":\\\"y\\\"}\"},"
      "{\"kind\":\"diff\",\"diff\":{\"callId\":\"c1\",\"target\":\"src/a.txt\",\"added\":1,"
      "\"removed\":1,\"lines\":[{\"kind\":\"del\",\"text\":\"x\"},{\"kind\":\"add\",\"text\":"
      "\"y\"}]}},"
      "{\"kind\":\"tool\",\"id\":\"c2\",\"tool\":\"write\",\"arguments\":\"{\\\"path\\\":\\\"b."
      "txt\\\",\\\"content\\\":\\\"b\\\"}\"}],"
      "\"toolCalls\":[{\"id\":\"c1\",\"name\":\"edit\",\"arguments\":\"{\\\"path\\\":\\\"./src/"
      "a.txt\\\",\\\"old\\\":\\\"x\\\",\\\"new\\\":\\\"y\\\"}\"},{\"id\":\"c2\",\"name\":"
      "\"write\",\"arguments\":\"{\\\"path\\\":\\\"b.txt\\\",\\\"content\\\":\\\"b\\\"}\"}]},"
      "{\"role\":\"tool\",\"text\":\"\",\"seq\":3,\"toolResults\":[\"edited\",\"denied\"],"
      "\"isError\":true},"
      "{\"role\":\"assistant\",\"text\":\"Done.\",\"seq\":4,\"blocks\":[{\"kind\":\"text\","
      "\"text\":\"Done.\"}],\"review\":" +
      first_review +
      "},"
      "{\"role\":\"user\",\"text\":\"and more\",\"seq\":5,\"blocks\":[{\"kind\":\"text\","
      "\"text\":\"and more\"}]},"
      "{\"role\":\"assistant\",\"text\":\"\",\"seq\":6,\"blocks\":[{\"kind\":\"tool\",\"id\":"
      "\"c3\",\"tool\":\"bash\",\"arguments\":\"{\\\"command\\\":\\\"make\\\"}\"}],"
      "\"toolCalls\":[{\"id\":\"c3\",\"name\":\"bash\",\"arguments\":\"{\\\"command\\\":\\\""
      "make\\\"}\"}]}],"
      "\"recoveries\":[" +
      interrupted + "],\"unattachedReviews\":[" + interrupted + "]}\n";
  EXPECT_EQ(r.body, want);
  // The stored record is not changed.
  platform::Result<std::vector<store::Review>> stored = OpenProject().Reviews("s1");
  ASSERT_TRUE(stored.ok());
  // The last record is the one of turn-2. "interrupted" exists only in the answer, so each read
  // decides it afresh.
  EXPECT_EQ(stored->back().status, "running");
}

TEST_F(SessionsTest, ALiveTurnKeepsItsRunningReviewOutOfTheView) {
  WriteConversation("s1");
  // The scripted turn stays running until it is cancelled, so it is still live when the view is
  // fetched.
  runner_.SetScript(ScriptedRunner::WaitForCancellation());
  const std::string recovered = "\"recoveries\":[{\"turnId\":\"turn-2\"";
  // One live turn and whether the view of s1 then still reports turn-2 as interrupted. It is held
  // back only if the live turn has both the same workspace text and the same session.
  struct Case {
    std::string workspace;  // the folder text the live turn was started with
    std::string session;
    bool shown_interrupted;
  } cases[] = {
      {workspace_, "s1", false},
      {workspace_ + "/", "s1", true},  // the same folder spelled otherwise does not count
      {workspace_, "s2", true},
  };
  for (const Case& c : cases) {
    platform::JsonWriter json;
    json.BeginObject().Key("prompt").String("x").Key("workspace").String(c.workspace);
    json.Key("sessionId").String(c.session).EndObject();
    std::string body = json.Take();
    // The previous turn's task may still be on its way out.
    std::unique_ptr<platform::TestResponse> stream;
    // Tries for at least 5 seconds (500 pauses of 10 ms) until the server accepts the turn.
    for (int i = 0; i < 500; ++i) {
      stream = StartTurn(body);
      if (stream->Status() == 200) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // Waiting for this event makes sure the turn is under way before the view is requested.
    ASSERT_EQ(stream->NextEvent()->name, "started");
    std::string view = Get("/api/sessions/s1?" + Query(workspace_)).body;
    EXPECT_EQ(view.find(recovered) != std::string::npos, c.shown_interrupted) << view;
    // When the review is held back, it must be gone from both lists, not just from recoveries.
    EXPECT_EQ(view.ends_with("\"recoveries\":[],\"unattachedReviews\":[]}\n"), !c.shown_interrupted)
        << view;
  }
}

TEST_F(SessionsTest, SessionReadFailures) {
  EXPECT_EQ(Get("/api/sessions/s1").body,
            "{\"error\":\"a workspace query parameter is required\"}\n");
  platform::TestHttpResult missing = Get("/api/sessions/nope?" + Query(workspace_));
  EXPECT_EQ(missing.status, 404);
  // Only the start is compared, as the rest of the text depends on the path and the system's
  // error.
  EXPECT_TRUE(missing.body.starts_with("{\"error\":\"no such session: store: opening "))
      << missing.body;

  // A review log that cannot be read: logged, and the session is shown
  // without reviews.
  WriteConversation("s1");
  // A folder in place of the log file makes reading fail for every user, whereas removed
  // permissions would not stop a privileged one.
  std::string reviews = OpenProject().ReviewPath("s1");
  ASSERT_TRUE(platform::RemoveAll(reviews).ok());
  ASSERT_TRUE(platform::MakeDirs(reviews, 0700).ok());
  ::testing::internal::CaptureStderr();
  // Only this request runs while stderr is captured, and the capture ends before the checks so
  // that their own messages are printed.
  platform::TestHttpResult r = Get("/api/sessions/s1?" + Query(workspace_));
  std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(r.status, 200);
  EXPECT_NE(log.find(" review load: store: "), std::string::npos) << log;
  EXPECT_EQ(r.body.find("\"review\""), std::string::npos);
  // Without the reviews the interrupted turn-2 is unknown too, so both lists are empty.
  EXPECT_TRUE(r.body.ends_with("\"recoveries\":[],\"unattachedReviews\":[]}\n")) << r.body;
}

TEST_F(SessionsTest, Branching) {
  WriteConversation("s1");
  // The quoted and escaped JSON form of the folder, ready to be pasted into the bodies below.
  std::string w = platform::JsonString(workspace_);
  // Event 3 holds the results of the reply at 2, so a branch at 2 would cut
  // the reply from its results: it ends at 1.
  platform::TestHttpResult r =
      Post("/api/sessions/s1/branch", "{\"workspace\":" + w + ",\"atSeq\":2}");
  EXPECT_EQ(r.status, 201) << r.body;
  std::string branch;
  // The raw string needs the delimiter "re" because the pattern itself contains )" after the
  // group, which would end a plain one.
  ASSERT_TRUE(RE2::FullMatch(
      r.body,
      R"re(\{"sessionId":"(branch-[0-9a-f]{16})","branchedFrom":\{"sessionId":"s1","atSeq":1\}\}\n)re",
      &branch))
      << r.body;
  // The branch must hold event 1 and not event 2, which shows that the cut was made in the stored
  // log and not just reported.
  std::string view = Get("/api/sessions/" + branch + "?" + Query(workspace_)).body;
  EXPECT_NE(view.find("\"seq\":1,"), std::string::npos) << view;
  EXPECT_EQ(view.find("\"seq\":2,"), std::string::npos) << view;
  EXPECT_NE(Get("/api/sessions?" + Query(workspace_)).body.find(branch), std::string::npos);

  // Event 4 makes no tool calls, so nothing after it belongs to it and the branch point stays
  // where it was asked for.
  platform::TestHttpResult whole =
      Post("/api/sessions/s1/branch", "{\"workspace\":" + w + ",\"atSeq\":4}");
  EXPECT_EQ(whole.status, 201);
  EXPECT_TRUE(whole.body.ends_with("\"branchedFrom\":{\"sessionId\":\"s1\",\"atSeq\":4}}\n"))
      << whole.body;

  // A body of nullopt sends none at all. That gets past decoding and fails on the missing
  // workspace, unlike a body that cannot be decoded.
  struct Case {
    std::string target;
    std::optional<std::string> body;
    int status;
    std::string answer;  // a prefix of the body
  } cases[] = {
      {"/api/sessions/s1/branch", "", 400,
       "{\"error\":\"invalid request body: unexpected end of JSON input\"}\n"},
      {"/api/sessions/s1/branch", "{\"workspace\":1}", 400,
       "{\"error\":\"invalid request body: json: cannot read number \\\"workspace\\\" as a "
       "string\"}\n"},
      {"/api/sessions/s1/branch", std::nullopt, 400, "{\"error\":\"a workspace is required\"}\n"},
      {"/api/sessions/s1/branch", "{\"atSeq\":1}", 400,
       "{\"error\":\"a workspace is required\"}\n"},
      {"/api/sessions/s1/branch", "{\"workspace\":" + w + ",\"atSeq\":-1}", 400,
       "{\"error\":\"store: no event -1 in session s1\"}\n"},
      {"/api/sessions/s1/branch", "{\"workspace\":" + w + ",\"atSeq\":7}", 400,
       "{\"error\":\"store: no event 7 in session s1\"}\n"},
      {"/api/sessions/none/branch", "{\"workspace\":" + w + "}", 400,
       "{\"error\":\"store: opening "},
  };
  // The valid numbers run from 0 to 6, so -1 and 7 are the nearest ones outside on either side.
  for (const Case& c : cases) {
    platform::TestHttpResult failed = Post(c.target, c.body);
    EXPECT_EQ(failed.status, c.status) << c.body.value_or("(none)");
    EXPECT_TRUE(failed.body.starts_with(c.answer)) << c.body.value_or("(none)") << failed.body;
  }

  // A session that exists but holds no events.
  ASSERT_TRUE(platform::WriteFile(OpenProject().SessionPath("empty"), "", 0600).ok());
  // The file is there, so opening succeeds, and the refusal comes from the lack of any event to
  // end the branch at.
  EXPECT_EQ(Post("/api/sessions/empty/branch", "{\"workspace\":" + w + "}").body,
            "{\"error\":\"store: session empty has no events to branch from\"}\n");
}

}  // namespace
}  // namespace api
