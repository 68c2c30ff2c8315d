/*
 * Drives the /api/team routes through the test server and checks status, headers and body. The
 * fixture keeps its own store, team_, on the workspace named in the requests: tests save artifacts
 * and read gate hashes through it, then expect the routes to give the same content and hashes
 * back. Refusals with a known text are compared as whole bodies. Some tests change the ground
 * between requests: they rewrite a stored revision, hold the team lease from another thread, or
 * replace the approval key file.
 */
#include "desktop/internal/api/team_routes.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "desktop/internal/api/server_testing.h"
#include "devuvovidu/pack.h"
#include "devuvovidu/paths.h"
#include "devuvovidu/seal.h"
#include "devuvovidu/store.h"
#include "platform/files.h"
#include "platform/json.h"
#include "platform/port_forward.h"

namespace api {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// One text, but not one status: approve and mode answer 409 with it, reference answers 400.
constexpr char kBusy[] = "another team operation is active; retry when it finishes";

// Goes through the JSON writer so that quoting matches a real reply. The newline is part of the
// body; without it the exact comparisons fail.
std::string ErrorBody(const std::string& text) {
  platform::JsonWriter w;
  w.BeginObject().Key("error").String(text).EndObject();
  return w.str() + "\n";
}

class TeamRoutesTest : public RouteTest {
 protected:
  // The base fixture has to be set up before store_ and workspace_ are used below. A failed ASSERT
  // leaves SetUp at once, with team_ still null.
  void SetUp() override {
    ASSERT_TRUE(devuvovidu::Init().ok());
    RouteTest::SetUp();
    // The key is loaded from the root of store_, the directory in which the key test later
    // overwrites kApprovalKeyFile.
    auto made = devuvovidu::NewStore(workspace_, devuvovidu::LoadApprovalKey(store_->root()));
    ASSERT_TRUE(made.ok()) << made.error().text();
    team_ = *made;
  }

  // A brief "app" and a design "home" with its prototype.
  void SaveBriefAndDesign() {
    platform::Json brief = {{"summary", "a todo app"},
                            {"scope", {"lists"}},
                            {"open_questions", platform::Json::array()}};
    ASSERT_TRUE(team_->Save("brief", "app", brief).ok());
    platform::Json design = {{"summary", "home screen"},
                             {"prototype_html", "<h1>Todo</h1><script>go()</script>"}};
    auto saved = team_->Save("design", "home", design);
    ASSERT_TRUE(saved.ok()) << saved.error().text();
  }

  // Starts with "?", so callers append further parameters with "&". Query("design", "home") ends
  // in "&kind=design&id=home"; an empty argument leaves its parameter out. Values are not
  // percent-encoded, so pass only text that can stand in a URL as it is.
  std::string Query(const std::string& kind = "", const std::string& id = "") const {
    std::string q = "?workspace=" + workspace_;
    if (!kind.empty()) q += "&kind=" + kind;
    if (!id.empty()) q += "&id=" + id;
    return q;
  }

  // Members keep the given order and are all written as strings.
  std::string Body(const std::vector<std::pair<std::string, std::string>>& members) const {
    platform::JsonWriter w;
    w.BeginObject();
    for (const auto& [key, value] : members) w.Key(key).String(value);
    w.EndObject();
    return w.str();
  }

  // Asks for the status anew on each call, so call it after the saves that the hash should cover.
  // It uses EXPECT because ASSERT needs a function returning void; a failed status gives "".
  std::string GateHash(const std::string& gate) {
    auto status = team_->Status();
    EXPECT_TRUE(status.ok());
    return status.ok() ? status->gates[gate] : "";
  }

  // The path of the stored revision of an artifact.
  std::string ArtifactFile(const std::string& kind, const std::string& id) {
    // Looks the path up in the state instead of building it, so tests need not know how revisions
    // are named on disk. No match gives "".
    auto state = team_->Load();
    EXPECT_TRUE(state.ok());
    for (const auto& artifact : state->artifacts) {
      if (artifact.kind == kind && artifact.id == id) return *team_->Path(artifact.path);
    }
    return "";
  }

  std::shared_ptr<devuvovidu::Store> team_;
};

// The window's question about the running app's port: whether the
// commands' server there is out of its reach, and why, while that lasts.
TEST_F(TeamRoutesTest, TheRunningAppsPortSaysWhenTheForwardStoodDown) {
  struct Case {
    std::string query;
    int status;
    std::string body;
  };
  // EXPECT lets the remaining cases run after a mismatch, and the query in the message tells which
  // one failed.
  auto check = [this](const std::vector<Case>& cases) {
    for (const Case& c : cases) {
      platform::TestHttpResult got = Get("/api/team/app" + c.query);
      EXPECT_EQ(got.status, c.status) << c.query;
      EXPECT_EQ(got.body, c.body) << c.query;
    }
  };
  const std::string refused = ErrorBody("a port from 1 to 65535 is required");
  // 0 and 65536 lie just outside the range on either side. "80x" must not be read as 80, so the
  // whole value has to be a number. A valid port without a mark gives an empty notForwarded.
  check({{"", 400, refused},
         {"?port=", 400, refused},
         {"?port=0", 400, refused},
         {"?port=65536", 400, refused},
         {"?port=-1", 400, refused},
         {"?port=80x", 400, refused},
         {"?port=5173", 200, "{\"port\":5173,\"notForwarded\":\"\"}\n"}});
  {
    // A mark counts for as long as its object lives, hence the inner block. Port 5174 is asked as
    // well, to show that the mark on 5173 covers that port alone.
    platform::NotForwardedMark held(5173, platform::NotForwarded::kHeldElsewhere);
    platform::NotForwardedMark low(80, platform::NotForwarded::kNotAllowed);
    check({{"?port=5173", 200, "{\"port\":5173,\"notForwarded\":\"held_elsewhere\"}\n"},
           {"?port=80", 200, "{\"port\":80,\"notForwarded\":\"not_allowed\"}\n"},
           {"?port=5174", 200, "{\"port\":5174,\"notForwarded\":\"\"}\n"}});
  }
  // Both marks are destroyed by now, so 5173 is back to the empty answer.
  check({{"?port=5173", 200, "{\"port\":5173,\"notForwarded\":\"\"}\n"}});
}

TEST_F(TeamRoutesTest, Refusals) {
  SaveBriefAndDesign();
  const std::string other = dir_ + "/reference";
  ASSERT_TRUE(platform::MakeDirs(other, 0755).ok());
  // A wrong mode in a readable body gets 409, as the "fast" row shows. The 400 expected for this
  // one means that the body is refused before its mode is looked at.
  std::string too_long = Body({{"workspace", workspace_}, {"mode", std::string(8200, 'x')}});
  std::string just_fits = Body({{"workspace", workspace_}, {"mode", "scoped"}});
  // Pads with spaces, which JSON allows after a value, to exactly kTeamBodyLimit bytes. The
  // unpadded body must be shorter than the limit, or the unsigned subtraction wraps. The last row
  // adds "not read" behind the padding and still expects 200, so text past the limit must not
  // reach the parser.
  just_fits += std::string(kTeamBodyLimit - just_fits.size(), ' ');
  struct Case {
    std::string method;
    std::string target;
    // nullopt is a request without a body, "" one with an empty body; both have a row.
    std::optional<std::string> body;
    int status;
    std::string error;  // "" checks only the status
  };
  // The two accepted requests stand last, so the refusals run before any row switches the mode. A
  // missing workspace is 400 on /api/team but 404 on the artifact and preview routes.
  const std::vector<Case> cases = {
      {"GET", "/api/team", {}, 400, "a workspace is required"},
      {"GET", "/api/team?workspace=" + dir_ + "/missing", {}, 400, ""},
      {"GET", "/api/team/artifact" + Query("brief", "home"), {}, 404, "artifact not found"},
      {"GET", "/api/team/artifact?kind=design&id=home", {}, 404, "a workspace is required"},
      {"GET", "/api/team/artifact" + Query("design", "none"), {}, 404, "artifact not found"},
      {"GET", "/api/team/preview" + Query("brief", "app"), {}, 404, "design not found"},
      {"GET", "/api/team/preview?kind=design&id=home", {}, 404, "design not found"},
      {"POST", "/api/team/approve", std::nullopt, 400, ""},
      {"POST", "/api/team/approve", "", 400, ""},
      {"POST", "/api/team/approve", "{\"workspace\":", 400, ""},
      {"POST", "/api/team/approve", "[1]", 400, ""},
      {"POST", "/api/team/mode", too_long, 400, ""},
      {"POST", "/api/team/approve", Body({{"gate", "design"}}), 400, "a workspace is required"},
      {"POST", "/api/team/approve",
       Body({{"workspace", workspace_}, {"gate", "design"}, {"expected", "0000"}}), 409,
       "approval is stale; review the current revision first"},
      {"POST", "/api/team/mode", Body({{"workspace", workspace_}, {"mode", "fast"}}), 409,
       "choose flexible or scoped execution"},
      {"POST", "/api/team/reference", Body({{"path", ""}}), 400, "reference path is required"},
      {"POST", "/api/team/reference", Body({{"workspace", workspace_}, {"path", workspace_}}), 400,
       "reference must be another directory"},
      {"POST", "/api/team/reference", Body({{"workspace", workspace_}, {"path", dir_ + "/none"}}),
       400, ""},
      {"POST", "/api/team/mode", just_fits, 200, ""},
      {"POST", "/api/team/mode", just_fits + "not read", 200, ""},
  };
  for (const Case& c : cases) {
    // Cut short because one body is padded to the limit and would flood the failure message.
    SCOPED_TRACE(c.method + " " + c.target.substr(0, 60) + " " +
                 (c.body ? c.body->substr(0, 40) : "(no body)"));
    platform::TestHttpResult got = c.method == "GET" ? Get(c.target) : Post(c.target, c.body);
    EXPECT_EQ(got.status, c.status) << got.body;
    // Holds for the preview rows too: the route serves HTML on success, but its refusals are JSON.
    EXPECT_EQ(got.headers.Get("Content-Type"), "application/json");
    if (!c.error.empty()) {
      EXPECT_EQ(got.body, ErrorBody(c.error));
    }
    // Rows without an expected text must still carry an "error" member.
    if (c.status != 200) {
      EXPECT_THAT(got.body, HasSubstr("\"error\":"));
    }
  }
}

TEST_F(TeamRoutesTest, StatusOfAFreshFolder) {
  // The extra "v" parameter must not disturb the route.
  platform::TestHttpResult got = Get("/api/team" + Query() + "&v=3");
  ASSERT_EQ(got.status, 200) << got.body;
  EXPECT_EQ(got.headers.Get("Content-Type"), "application/json");
  ASSERT_FALSE(got.body.empty());
  EXPECT_EQ(got.body.back(), '\n');
  auto json = platform::ParseJson(got.body);
  ASSERT_TRUE(json.ok());
  EXPECT_EQ((*json)["execution_mode"], "flexible");
  EXPECT_EQ((*json)["stage"], "discovery");
  EXPECT_TRUE(json->contains("gates"));
  EXPECT_TRUE(json->contains("kinds"));
  // The seals stay out of replies; the approve and reference replies are checked for this as well.
  EXPECT_FALSE(json->contains("seals"));
  // Reading creates nothing.
  EXPECT_FALSE(platform::FileExists(workspace_ + "/.quarnel"));
}

TEST_F(TeamRoutesTest, ArtifactAndPreview) {
  SaveBriefAndDesign();
  // The artifact route gives the whole content as JSON, while the preview route below gives only
  // the prototype_html string, unquoted, as the page itself.
  platform::TestHttpResult got = Get("/api/team/artifact" + Query("design", "home"));
  ASSERT_EQ(got.status, 200) << got.body;
  auto content = platform::ParseJson(got.body);
  ASSERT_TRUE(content.ok());
  EXPECT_EQ((*content)["prototype_html"], "<h1>Todo</h1><script>go()</script>");

  got = Get("/api/team/preview" + Query("design", "home") + "&v=abc");
  ASSERT_EQ(got.status, 200);
  EXPECT_EQ(got.body, "<h1>Todo</h1><script>go()</script>");
  EXPECT_EQ(got.headers.Get("Content-Type"), "text/html; charset=utf-8");
  // Keeps browsers from storing the page, so a design saved again is not shown from an old copy.
  EXPECT_EQ(got.headers.Get("Cache-Control"), "no-store");
  // Compared as one string, so reordering directives fails too. Inline script may run, but
  // "sandbox" without allow-same-origin gives the page an opaque origin, and default-src 'none'
  // blocks loads other than the listed inline styles and scripts and data: images and fonts.
  EXPECT_EQ(got.headers.Get("Content-Security-Policy"),
            "default-src 'none'; style-src 'unsafe-inline'; script-src 'unsafe-inline'; img-src "
            "data:; font-src data:; form-action 'none'; base-uri 'none'; sandbox allow-scripts");
  EXPECT_EQ(got.headers.Get("X-Content-Type-Options"), "nosniff");
}

TEST_F(TeamRoutesTest, PreviewOfAHandEditedDesign) {
  SaveBriefAndDesign();
  const std::string file = ArtifactFile("design", "home");
  ASSERT_FALSE(file.empty());
  // The new text is valid JSON with a string prototype, so the 409 comes from the changed bytes
  // and not from a parse failure.
  ASSERT_TRUE(platform::WriteFile(file, "{\"prototype_html\":\"<p>mine</p>\"}\n", 0600).ok());
  platform::TestHttpResult got = Get("/api/team/preview" + Query("design", "home"));
  EXPECT_EQ(got.status, 409);
  EXPECT_EQ(got.body, ErrorBody("artifact home changed outside the workflow; save a new revision"));
  // The artifact route refuses the same edit, so neither route shows the changed content.
  got = Get("/api/team/artifact" + Query("design", "home"));
  EXPECT_EQ(got.status, 409);
}

TEST_F(TeamRoutesTest, PreviewWithoutAStringPrototypeIsEmpty) {
  SaveBriefAndDesign();
  // Rewrite the revision without a string prototype and record its hash, as
  // an older version of the workflow might have left it.
  const std::string file = ArtifactFile("design", "home");
  // A number where the preview expects a string.
  const std::string bytes = "{\n  \"prototype_html\": 5,\n  \"summary\": \"home\"\n}\n";
  ASSERT_TRUE(platform::WriteFile(file, bytes, 0600).ok());
  platform::Status s = team_->Locked([&](devuvovidu::State& state) {
    for (auto& artifact : state.artifacts) {
      // Without the matching hash the request would end in the 409 of the hand-edited test and
      // never reach the prototype check.
      if (artifact.kind == "design") artifact.hash = devuvovidu::hash(bytes);
    }
    return team_->Persist(state);
  });
  ASSERT_TRUE(s.ok()) << s.error().text();
  platform::TestHttpResult got = Get("/api/team/preview" + Query("design", "home"));
  EXPECT_EQ(got.status, 200) << got.body;
  EXPECT_EQ(got.body, "");
  EXPECT_EQ(got.headers.Get("Content-Type"), "text/html; charset=utf-8");
}

TEST_F(TeamRoutesTest, ApproveModeAndReference) {
  SaveBriefAndDesign();
  // Approve wants the hash of the current revision as "expected"; Refusals sends "0000" and gets
  // 409.
  const std::string hash = GateHash("design");
  platform::TestHttpResult got =
      Post("/api/team/approve",
           Body({{"workspace", workspace_}, {"gate", "design"}, {"expected", hash}}));
  ASSERT_EQ(got.status, 200) << got.body;
  auto json = platform::ParseJson(got.body);
  ASSERT_TRUE(json.ok());
  // What is recorded is the approved hash itself, and the approval moves the stage on to
  // "specification".
  EXPECT_EQ((*json)["approvals"]["design"], hash);
  EXPECT_EQ((*json)["stage"], "specification");
  EXPECT_THAT(got.body, Not(HasSubstr("seals")));
  // The approval holds for a later request's store.
  got = Get("/api/team" + Query());
  EXPECT_THAT(got.body, HasSubstr(hash));

  got = Post("/api/team/mode", Body({{"workspace", workspace_}, {"mode", "scoped"}}));
  ASSERT_EQ(got.status, 200) << got.body;
  json = platform::ParseJson(got.body);
  EXPECT_EQ((*json)["execution_mode"], "scoped");

  // The directory has to exist and differ from the workspace; Refusals has a row for each failure.
  const std::string other = dir_ + "/designs";
  ASSERT_TRUE(platform::MakeDirs(other, 0755).ok());
  got = Post("/api/team/reference", Body({{"workspace", workspace_}, {"path", other}}));
  ASSERT_EQ(got.status, 200) << got.body;
  json = platform::ParseJson(got.body);
  EXPECT_TRUE((*json)["references"].contains("reference-1"));
  EXPECT_THAT(got.body, Not(HasSubstr("seals")));
}

TEST_F(TeamRoutesTest, BusyWhileATeamOperationHoldsTheLease) {
  SaveBriefAndDesign();
  // The current hash makes the approval below one that would succeed, so its 409 can only come
  // from the lease.
  const std::string hash = GateHash("design");
  const std::string other = dir_ + "/designs";
  ASSERT_TRUE(platform::MakeDirs(other, 0755).ok());

  // A wave of a running turn: another store value holds the lease.
  auto wave_store = devuvovidu::NewStore(workspace_, devuvovidu::LoadApprovalKey(store_->root()));
  ASSERT_TRUE(wave_store.ok());
  // "holding" tells the test that the callback runs under the lease; "release" tells the callback
  // to return.
  std::promise<void> holding;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  // The thread uses locals by reference and must be joined before the test returns. Use EXPECT,
  // not ASSERT, until then: an early return would destroy a joinable std::thread and end the
  // program.
  std::thread wave([&] {
    (void)(*wave_store)->Locked([&](devuvovidu::State&) {
      holding.set_value();
      released.wait();
      return platform::OkStatus();
    });
  });
  // Without this wait the first request could get the lease before the wave does.
  holding.get_future().wait();

  platform::TestHttpResult got =
      Post("/api/team/approve",
           Body({{"workspace", workspace_}, {"gate", "design"}, {"expected", hash}}));
  EXPECT_EQ(got.status, 409);
  EXPECT_EQ(got.body, ErrorBody(kBusy));
  got = Post("/api/team/mode", Body({{"workspace", workspace_}, {"mode", "scoped"}}));
  EXPECT_EQ(got.status, 409);
  EXPECT_EQ(got.body, ErrorBody(kBusy));
  got = Post("/api/team/reference", Body({{"workspace", workspace_}, {"path", other}}));
  EXPECT_EQ(got.status, 400);
  EXPECT_EQ(got.body, ErrorBody(kBusy));
  // Reading does not need the lease, so status and artifact still answer 200.
  got = Get("/api/team" + Query());
  EXPECT_EQ(got.status, 200) << got.body;
  got = Get("/api/team/artifact" + Query("design", "home"));
  EXPECT_EQ(got.status, 200) << got.body;

  // Must come before the join, which would otherwise wait forever for the callback.
  release.set_value();
  wave.join();
  // The same request that was refused above now passes, so the lease was the only obstacle.
  got = Post("/api/team/mode", Body({{"workspace", workspace_}, {"mode", "scoped"}}));
  EXPECT_EQ(got.status, 200) << got.body;
}

// A request whose store finds no usable approval key is refused before
// anything is written, so the approvals are there again once the key is.
TEST_F(TeamRoutesTest, ModeSwitchWithoutTheKeyIsRefusedAndKeepsApprovals) {
  SaveBriefAndDesign();
  const std::string hash = GateHash("design");
  platform::TestHttpResult got =
      Post("/api/team/approve",
           Body({{"workspace", workspace_}, {"gate", "design"}, {"expected", hash}}));
  ASSERT_EQ(got.status, 200) << got.body;
  const std::string state_file = workspace_ + "/.quarnel/team/state.json";
  // Taken after the approval, so the later comparison covers it.
  const std::string before = *platform::ReadFile(state_file);

  const std::string key = store_->root() + "/" + std::string(devuvovidu::kApprovalKeyFile);
  const std::string saved_key = *platform::ReadFile(key);
  ASSERT_TRUE(platform::WriteFile(key, "short", 0600).ok());  // unreadable as a key
  got = Post("/api/team/mode", Body({{"workspace", workspace_}, {"mode", "scoped"}}));
  EXPECT_EQ(got.status, 409);
  EXPECT_THAT(got.body, HasSubstr("team approval key unavailable: "));
  // The hash is still current, so only the key can be the cause of this refusal.
  got = Post("/api/team/approve",
             Body({{"workspace", workspace_}, {"gate", "design"}, {"expected", hash}}));
  EXPECT_EQ(got.status, 409);
  EXPECT_THAT(got.body, HasSubstr("team approval key unavailable: "));
  // Compares the file byte for byte: neither refused request may have written anything.
  EXPECT_EQ(*platform::ReadFile(state_file), before);

  ASSERT_TRUE(platform::WriteFile(key, saved_key, 0600).ok());
  got = Get("/api/team" + Query());
  ASSERT_EQ(got.status, 200) << got.body;
  auto json = platform::ParseJson(got.body);
  ASSERT_TRUE(json.ok());
  // The approval counts again with the old key back, and the mode is still the one from before the
  // refused switch.
  EXPECT_EQ((*json)["approvals"]["design"], hash);
  EXPECT_EQ((*json)["execution_mode"], "flexible");
}

}  // namespace
}  // namespace api
