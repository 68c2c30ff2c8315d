/*
 * Pins down the recovery fingerprint and the worker action records. The source tests write files
 * into a temporary project and compare hashes before and after, which shows which paths count. The
 * others feed in small maps, tool calls and runs built by hand and compare the exact result, so a
 * change in wording, order or limits fails here.
 */
#include "devuvovidu/fingerprints.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "devuvovidu/paths.h"
#include "devuvovidu/paths_testing.h"
#include "devuvovidu/truncate.h"
#include "internal/tools/bound.h"

namespace devuvovidu {
namespace {

using ::testing::ElementsAre;

TEST(RecoveryRuntimeFile, Cases) {
  struct Case {
    std::string path;
    bool runtime;
  } cases[] = {
      {"storage/logs/laravel.log", true},
      {"storage/logs/.gitignore", false},
      {"storage/framework/cache/data/x", true},
      {"storage/framework/sessions/abc", true},
      {"storage/framework/views/v.php", true},
      {"storage/framework/testing/x", false},
      {"bootstrap/cache/packages.php", true},
      {"bootstrap/app.php", false},
      {"database/database.sqlite", true},
      {"database/database.sqlite-journal", true},
      {"database/database.sqlite3", false},
      {"database/migrations/x.php", false},
      {"app/storage/logs/x", false},
  };
  // The pairs sit on the edges of the rule: "app/storage/logs/x" fails since the folders match
  // only from the project root, and "database.sqlite3" since a companion needs a dash.
  for (const Case& c : cases) EXPECT_EQ(recoveryRuntimeFile(c.path), c.runtime) << c.path;
}

TEST(RecoverySourceFiles, RuntimeFilesCountOnlyWithoutArtisan) {
  TempProject p;
  p.Write("app/Models/User.php", "<?php");
  p.Write("storage/logs/.gitignore", "*\n");
  p.Write(".phpunit.result.cache", "{}");
  p.Write(".phpunit.cache/test-results", "{}");
  // Lists and hashes the folder anew on each call, so every comparison below sees the files as
  // they are on disk then.
  auto fingerprint = [&] {
    auto h = sourceHash(p.root());
    EXPECT_TRUE(h.ok());
    return h.ok() ? *h : "";
  };
  // Without "artisan" every runtime file counts.
  std::string before = fingerprint();
  p.Write("storage/logs/laravel.log", "line\n");
  EXPECT_NE(fingerprint(), before);

  p.Write("artisan", "#!/usr/bin/env php");
  // The same log file that counted a moment ago is now left out, while the .gitignore beside it
  // stays. The phpunit caches are absent with or without "artisan".
  auto files = recoverySourceFiles(p.root());
  ASSERT_TRUE(files.ok());
  std::vector<std::string> keys;
  for (const auto& [k, v] : *files) keys.push_back(k);
  EXPECT_THAT(keys, ElementsAre("app/Models/User.php", "artisan", "storage/logs/.gitignore"));
  std::string laravel = fingerprint();
  p.Write("storage/logs/laravel.log", "another line\n");
  p.Write("database/database.sqlite", "db");
  p.Write(".phpunit.result.cache", "{\"changed\":1}");
  // One changed log, one new database and one changed phpunit cache leave the fingerprint as it
  // was.
  EXPECT_EQ(fingerprint(), laravel);
  // The .gitignore lies in a runtime folder but counts as source, so editing it must show.
  p.Write("storage/logs/.gitignore", "*\n!keep\n");
  EXPECT_NE(fingerprint(), laravel);
}

TEST(RecoveryFingerprint, IsTheHashOfTheSortedListing) {
  EXPECT_EQ(recoveryFingerprint({}), hash(""));
  // Inserted out of order on purpose: the map sorts, so "a" comes first in the hashed text.
  SourceMap m;
  m["b"] = "2";
  m["a"] = "1";
  // The length is given because the text contains NUL bytes: two entries of path, NUL, digest and
  // newline make 2 x 4 = 8. The literals are split since "\01" in one piece would be read as a
  // single octal escape.
  EXPECT_EQ(recoveryFingerprint(m), hash(std::string("a\0"
                                                     "1\n"
                                                     "b\0"
                                                     "2\n",
                                                     8)));
}

TEST(ChangedRecoveryFiles, ChangedRemovedAndAddedInOrder) {
  SourceMap before = {{"a", "1"}, {"c", "3"}, {"d", "4"}, {"e", "5"}};
  SourceMap after = {{"a", "1"}, {"b", "2"}, {"c", "x"}, {"e", "5"}};
  // "b" is new, "c" changed from 3 to x and "d" is gone. The function collects c and d before b,
  // so this also checks the final sort.
  EXPECT_THAT(changedRecoveryFiles(before, after), ElementsAre("b", "c", "d"));
  EXPECT_TRUE(changedRecoveryFiles(before, before).empty());
}

TEST(CaptureWorkerAction, Cases) {
  const std::string root = "/work/tree";
  struct Case {
    std::string name;
    std::string tool;
    std::string arguments;
    std::string output;
    bool is_error;
    WorkerAction want;
  } cases[] = {
      {"command with the cd prefix",
       "bash",
       R"({"command":"cd /work/tree && npm test -- /work/tree/a.test.js"})",
       "FAIL /work/tree/a.test.js",
       true,
       {"bash", "npm test -- ./a.test.js", "FAIL ./a.test.js", true}},
      {"path",
       "read",
       R"({"path":"/work/tree/src/a.js"})",
       "1: x",
       false,
       {"read", "./src/a.js", "1: x", false}},
      {"empty command falls back to the path",
       "write",
       R"({"command":"","path":"x.txt"})",
       "ok",
       false,
       {"write", "x.txt", "ok", false}},
      {"path of the wrong type", "read", R"({"path":7})", "", false, {"read", "", "", false}},
      {"arguments that are not JSON", "glob", "{oops", "", false, {"glob", "", "", false}},
  };
  // Whole records are compared, so each case also covers the tool name and the failed flag, which
  // follows from tools::Error or tools::Text.
  for (const Case& c : cases) {
    tools::Result result = c.is_error ? tools::Error(c.output) : tools::Text(c.output);
    EXPECT_EQ(captureWorkerAction(root, session::ToolCall("c1", c.tool, c.arguments), result),
              c.want)
        << c.name;
  }

  // Bounds: the target at 1024 bytes with the note, the output to its head
  // and tail.
  const std::string long_command(2000, 'c');
  tools::Result big = tools::Text(std::string(5000, 'o'));
  WorkerAction a = captureWorkerAction(
      root, session::ToolCall("c2", "bash", "{\"command\":\"" + long_command + "\"}"), big);
  // The 2000-byte command keeps its first 1024 bytes, and the note comes on top of that limit.
  EXPECT_EQ(a.target, long_command.substr(0, 1024) + std::string(kTruncationNote));
  // The expected text comes from BoundText itself, so this checks the limits passed to it. The
  // next line makes sure that something was really cut: 5000 bytes are more than 2400 + 1200.
  EXPECT_EQ(a.output, tools::BoundText(std::string(5000, 'o'), 2400, 1200).text);
  EXPECT_LT(a.output.size(), 5000u);

  // Several text blocks are joined by newlines; other blocks are left out.
  tools::Result blocks;
  // The skipped block stands between two texts to show that it leaves no empty line behind.
  blocks.content = {session::Text("one"), session::ToolResult("x", "not text", false),
                    session::Text("two")};
  EXPECT_EQ(resultText(blocks), "one\ntwo");
}

TEST(BudgetHandoff, NamesTheLatestFailureOrElseTheLatestAction) {
  devuvovidu::Run run;
  run.step_limit = 100;
  run.branch = "task-api-17";
  const std::string first =
      "Worker reached its 100-step budget. Work is checkpointed on task-api-17 for coordinator "
      "diagnosis.";
  // Without actions, the opening sentence stands alone, with no trailing newline.
  EXPECT_EQ(budgetHandoff(run), first);
  run.recent_actions = {{"read", "a.js", "x", false},
                        {"bash", "npm test", "1 failing", true},
                        {"read", "b.js", "y", false}};
  // The failure in the middle wins over the newer, successful read of b.js.
  EXPECT_EQ(budgetHandoff(run), first + "\nLatest failure: bash npm test\n1 failing");
  // With no failure left, the same list yields its last element instead.
  run.recent_actions[1].failed = false;
  EXPECT_EQ(budgetHandoff(run), first + "\nLatest action: read b.js\ny");
}

}  // namespace
}  // namespace devuvovidu
