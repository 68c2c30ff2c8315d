/*
 * Exercises the preparation of a scheduled run piece by piece: the two guards over a scripted
 * base, the folder root with the registry built on it, and the complete guard chain. The base
 * answers with a question naming the tool, so an empty answer can only come from a wrapping guard,
 * and a question shows that the call got through. The fixture supplies a real temporary folder for
 * the tests that open a root.
 */
#include "desktop/internal/app/scheduled_run.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "desktop/internal/app/scheduled_file_tool.h"
#include "desktop/internal/app/scheduled_guards.h"
#include "internal/agent/agent_testing.h"
#include "internal/tools/file_tools.h"
#include "platform/files.h"

namespace app {
namespace {

using agent::fakes::ScriptedGuard;

// A base that refuses everything it is asked, or fails for "boom".
ScriptedGuard RefusingBase() {
  // The tool name is part of the answer to show which call was forwarded; "boom" covers a base
  // that gives an error instead of an answer.
  return ScriptedGuard([](const ScriptedGuard::Asked& a) -> platform::Result<std::string> {
    if (a.tool == "boom") return platform::Error::New("prompter failed");
    return "asked about " + a.tool;
  });
}

struct GuardCall {
  std::string tool;
  std::string want_denial;  // empty: allowed
  bool want_error = false;
  bool reaches_base = false;
};

// Sends the calls through `guard` in order and checks the answer and the base's record after each.
// A failed ASSERT leaves only this function, not the test that called it.
void Check(agent::Guard& guard, ScriptedGuard& base, const std::vector<GuardCall>& calls) {
  size_t asked = 0;
  for (const GuardCall& c : calls) {
    platform::Result<std::string> got =
        guard.Permit(platform::Context(), c.tool, R"({"x":1})", true, nullptr);
    if (c.want_error) {
      ASSERT_FALSE(got.ok()) << c.tool;
      EXPECT_EQ(got.error().text(), "prompter failed");
    } else {
      ASSERT_TRUE(got.ok()) << c.tool;
      EXPECT_EQ(*got, c.want_denial) << c.tool;
    }
    // The running count catches both a granted call that still reaches the base and a forwarded
    // one that is asked twice: after "write", "edit" and "bash" it must be 1.
    if (c.reaches_base) ++asked;
    ASSERT_EQ(base.asked().size(), asked) << c.tool;
    if (c.reaches_base) {
      // Passed on unchanged.
      EXPECT_EQ(base.asked().back().tool, c.tool);
      EXPECT_EQ(base.asked().back().arguments, R"({"x":1})");
      EXPECT_TRUE(base.asked().back().read_only);
    }
  }
}

TEST(ScheduledGuardsTest, FileGuardAllowsWriteAndEditOnly) {
  ScriptedGuard base = RefusingBase();
  scheduledFileGuard guard(base);
  // The capitalised "Write" shows that case matters; "boom" shows that the base's error comes
  // through as an error, not as a denial.
  Check(guard, base,
        {{"write", ""},
         {"edit", ""},
         {"bash", "asked about bash", false, true},
         {"webfetch", "asked about webfetch", false, true},
         {"Write", "asked about Write", false, true},
         {"mcp_tool", "asked about mcp_tool", false, true},
         {"boom", "", true, true}});
}

TEST(ScheduledGuardsTest, MCPGuardAllowsTheSelectedNamesOnly) {
  ScriptedGuard base = RefusingBase();
  scheduledMCPGuard guard(base, {"calendar_create", "mail_send"});
  // "write" is not in the list, so this guard alone asks about it; in the full chain the file
  // guard beneath can allow it.
  Check(guard, base,
        {{"calendar_create", ""},
         {"mail_send", ""},
         {"mail_delete", "asked about mail_delete", false, true},
         {"write", "asked about write", false, true},
         {"boom", "", true, true}});
}

class ScheduledRunTest : public ::testing::Test {
 protected:
  void SetUp() override {
    tmp_ = platform::MakeTempDir("scheduled-run").value_or("");
    ASSERT_FALSE(tmp_.empty());
    platform::Result<tools::Workspace> ws = tools::NewWorkspace(tmp_);
    ASSERT_TRUE(ws.ok());
    ws_.emplace(*ws);
  }
  void TearDown() override { (void)platform::RemoveAll(tmp_); }

  std::string tmp_;
  std::optional<tools::Workspace> ws_;
};

TEST_F(ScheduledRunTest, RootOpensOnlyForScheduledWritesOutsidePlanMode) {
  struct Case {
    bool writes;
    bool plan;
    bool opened;
  };
  // In the middle case writes are granted but plan mode is on, and plan mode wins.
  const Case cases[] = {{false, false, false}, {true, true, false}, {true, false, true}};
  for (const Case& c : cases) {
    api::TurnRequest req;
    req.scheduled_file_writes = c.writes;
    req.plan_mode = c.plan;
    platform::Result<TaskFolderRoot> root = openTaskFolderRoot(req, ws_->Root());
    ASSERT_TRUE(root.ok()) << root.error().text();
    EXPECT_EQ(root->opened(), c.opened);
    platform::Result<std::unique_ptr<tools::Registry>> reg = buildRegistry(*ws_, *root);
    ASSERT_TRUE(reg.ok()) << reg.error().text();
    // Names() is expected in alphabetical order, not registration order, and the names are the
    // same whether or not the root is open.
    EXPECT_EQ((*reg)->Names(), (std::vector<std::string>{"bash", "edit", "glob", "grep", "read",
                                                         "webfetch", "write"}));
    for (const char* name : {"write", "edit"}) {
      std::shared_ptr<tools::Tool> tool = (*reg)->Get(name);
      bool scheduled = dynamic_cast<scheduledFileTool*>(tool.get()) != nullptr;
      EXPECT_EQ(scheduled, c.opened) << name;
      if (!c.opened) {
        EXPECT_NE(dynamic_cast<tools::WriteTool*>((*reg)->Get("write").get()), nullptr);
      }
    }
  }
}

TEST_F(ScheduledRunTest, ScheduledWriteGoesThroughTheRootAndClosesWithIt) {
  api::TurnRequest req;
  req.scheduled_file_writes = true;
  // Declared outside the scope so that the RootedDir outlives the TaskFolderRoot. The last check
  // then proves that the descriptor was closed explicitly, not by the last reference going away.
  std::shared_ptr<platform::RootedDir> handle;
  {
    platform::Result<TaskFolderRoot> root = openTaskFolderRoot(req, ws_->Root());
    ASSERT_TRUE(root.ok());
    handle = root->handle();
    platform::Result<std::unique_ptr<tools::Registry>> reg = buildRegistry(*ws_, *root);
    ASSERT_TRUE(reg.ok());
    // The registry offers the ordinary definition.
    tools::Definition plain = tools::WriteTool(*ws_).GetDefinition();
    EXPECT_EQ((*reg)->Get("write")->GetDefinition().parameters, plain.parameters);
    // The folder "out" does not exist in the fresh workspace, so this also covers creating a
    // missing parent.
    platform::Result<tools::Result> got = (*reg)->Execute(
        platform::Context(), "write", R"({"path":"out/report.md","content":"done\n"})");
    ASSERT_TRUE(got.ok());
    EXPECT_FALSE(got->is_error) << got->content[0].text;
    EXPECT_EQ(platform::ReadFile(tmp_ + "/out/report.md").value_or(""), "done\n");
    EXPECT_TRUE(handle->is_open());
  }
  // Leaving the scope (every way out of Run) closed the folder.
  EXPECT_FALSE(handle->is_open());
}

TEST_F(ScheduledRunTest, AFolderThatCannotBeOpenedFails) {
  api::TurnRequest req;
  req.scheduled_file_writes = true;
  platform::Result<TaskFolderRoot> root = openTaskFolderRoot(req, tmp_ + "/missing");
  ASSERT_FALSE(root.ok());
  // A result of 0 means the text starts with this prefix; the cause that follows is left open.
  EXPECT_EQ(root.error().text().rfind("opening the scheduled task folder: open ", 0), 0u)
      << root.error().text();
}

TEST_F(ScheduledRunTest, GuardChain) {
  struct Case {
    std::string label;
    bool writes, mcp, plan, team;
    // What each call gets: allowed ("") or the base's question.
    std::string write, selected, unselected;
  };
  // The last two cases reach the same answers by different ways: plan mode leaves the root closed,
  // while in team mode the root opens and the chain itself declines to wrap. In "writes only"
  // nothing grants picked_tool, so the base is asked about it.
  const Case cases[] = {
      {"writes and MCP", true, true, false, false, "", "", "asked about other_tool"},
      {"writes only", true, false, false, false, "", "asked about picked_tool",
       "asked about other_tool"},
      {"MCP only", false, true, false, false, "asked about write", "", "asked about other_tool"},
      {"plan mode: no root, no guards", true, true, true, false, "asked about write",
       "asked about picked_tool", "asked about other_tool"},
      {"team mode: no guards", true, true, false, true, "asked about write",
       "asked about picked_tool", "asked about other_tool"},
  };
  for (const Case& c : cases) {
    api::TurnRequest req;
    req.scheduled_file_writes = c.writes;
    req.scheduled_mcp = c.mcp;
    req.scheduled_mcp_tools = {"picked_tool"};
    req.plan_mode = c.plan;
    req.team_mode = c.team;
    platform::Result<TaskFolderRoot> root = openTaskFolderRoot(req, ws_->Root());
    ASSERT_TRUE(root.ok());
    ScriptedGuard base = RefusingBase();
    ScheduledGuardChain chain(base, *root, req);
    // Compared by address: no wrapper may be present, not even one that would merely forward.
    if (c.plan || c.team) {
      EXPECT_EQ(&chain.outermost(), &base) << c.label;
    }
    // "?" matches no expected answer, so an error from Permit fails the comparison.
    auto permit = [&](const char* tool) {
      return chain.outermost()
          .Permit(platform::Context(), tool, "{}", false, nullptr)
          .value_or("?");
    };
    EXPECT_EQ(permit("write"), c.write) << c.label;
    EXPECT_EQ(permit("picked_tool"), c.selected) << c.label;
    EXPECT_EQ(permit("other_tool"), c.unselected) << c.label;
    EXPECT_EQ(permit("bash"), "asked about bash") << c.label;
  }
}

}  // namespace
}  // namespace app
