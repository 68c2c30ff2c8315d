#include "devuvovidu/worker_context.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "devuvovidu/pack.h"
#include "devuvovidu/truncate.h"
#include "devuvovidu/worker_job_testing.h"
#include "platform/json.h"
#include "platform/text.h"

namespace devuvovidu {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

class TeamContextTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto sources = std::make_shared<ContextSources>();
    std::string wide;
    for (int i = 0; i < 5000; ++i) wide += "\xe2\x82\xac";  // 5000 euro signs, 3 bytes each
    (*sources)["artifact/task/api"] = wide;
    (*sources)["run/api"] = std::string(9000, 'r');
    (*sources)["check/api/0"] = R"({"command":"npm test","passed":true})";
    (*sources)["artifact/spec/app"] =
        "ab\xff"
        "cd";  // an invalid byte is one character
    tool_ = std::make_unique<cachedContextTool>(sources);
  }

  // The page object, or the error text prefixed with "error: ".
  platform::Json Page(std::string_view arguments) {
    auto out = tool_->Execute(platform::Context(), arguments);
    EXPECT_TRUE(out.ok());
    if (!out.ok()) return nullptr;
    if (out->is_error) return "error: " + out->content.at(0).text;
    auto page = platform::ParseJson(out->content.at(0).text);
    EXPECT_TRUE(page.ok());
    return page.ok() ? *page : nullptr;
  }

  std::unique_ptr<cachedContextTool> tool_;
};

TEST_F(TeamContextTest, Definition) {
  tools::Definition d = tool_->GetDefinition();
  EXPECT_EQ(d.name, "team_context");
  EXPECT_TRUE(d.read_only);
  EXPECT_FALSE(d.defer_load);
  auto schema = platform::ParseJson(d.parameters);
  ASSERT_TRUE(schema.ok());
  EXPECT_EQ((*schema)["required"], platform::Json::array({"key"}));
  EXPECT_EQ((*schema)["additionalProperties"], false);
  EXPECT_EQ((*schema)["properties"]["limit"]["maximum"], 6000);
  EXPECT_EQ((*schema)["properties"]["offset"]["minimum"], 0);
}

TEST_F(TeamContextTest, Pages) {
  struct Case {
    const char* args;
    const char* error;  // or null
    int64_t next_offset;
    int64_t total;
    size_t text_chars;
  } cases[] = {
      // 5000 three-byte characters: 6000 bytes hold 2000 of them.
      {R"({"key":"artifact/task/api","limit":6000})", nullptr, 2000, 5000, 2000},
      {R"({"key":"artifact/task/api","offset":4000,"limit":6000})", nullptr, 5000, 5000, 1000},
      {R"({"key":"artifact/task/api","offset":5000})", nullptr, 5000, 5000, 0},
      {R"({"key":"artifact/task/api","offset":5001})", "Context offset exceeds source length", 0, 0,
       0},
      // A missing limit pages 4000 characters.
      {R"({"key":"run/api"})", nullptr, 4000, 9000, 4000},
      {R"({"key":"run/api","offset":8000,"limit":0})", nullptr, 9000, 9000, 1000},
      {R"({"key":"run/api","limit":10})", nullptr, 10, 9000, 10},
      {R"({"Key":"run/api","LIMIT":3})", nullptr, 3, 9000, 3},
      // Check keys are readable without being listed.
      {R"({"key":"check/api/0"})", nullptr, 36, 36, 36},
      {R"({"key":"artifact/spec/app","offset":2,"limit":1})", nullptr, 3, 5, 1},
      {R"({"key":"run/api","limit":6001})", "Invalid context page range", 0, 0, 0},
      {R"({"key":"run/api","offset":-1})", "Invalid context page range", 0, 0, 0},
      {R"({"key":"run/api","limit":-1})", "Invalid context page range", 0, 0, 0},
      {R"({"key":"run/other"})", "Unknown context key; use the supplied context_index", 0, 0, 0},
      {R"({})", "Unknown context key; use the supplied context_index", 0, 0, 0},
      {R"({"key":7})", "Invalid context page request", 0, 0, 0},
      {R"({"key":"run/api","offset":"1"})", "Invalid context page request", 0, 0, 0},
      {R"(not json)", "Invalid context page request", 0, 0, 0},
  };
  for (const Case& c : cases) {
    platform::Json page = Page(c.args);
    if (c.error != nullptr) {
      EXPECT_EQ(page, std::string("error: ") + c.error) << c.args;
      continue;
    }
    ASSERT_TRUE(page.is_object()) << c.args << " " << page.dump();
    EXPECT_EQ(page["next_offset"], c.next_offset) << c.args;
    EXPECT_EQ(page["total_characters"], c.total) << c.args;
    std::string text = page["text"].get<std::string>();
    size_t chars = 0;
    for (size_t i = 0; i < text.size(); i += platform::DecodeRune(text, i).size) ++chars;
    EXPECT_EQ(chars, c.text_chars) << c.args;
    EXPECT_LE(text.size(), 6000u) << c.args;
  }
}

TEST_F(TeamContextTest, ThePageIsOneCompactObjectInItsOrder) {
  auto out = tool_->Execute(platform::Context(), R"({"key":"artifact/spec/app","limit":3})");
  ASSERT_TRUE(out.ok());
  EXPECT_FALSE(out->is_error);
  ASSERT_EQ(out->content.size(), 1u);
  EXPECT_EQ(out->content[0].text,
            "{\"key\":\"artifact/spec/app\",\"offset\":0,\"next_offset\":3,"
            "\"total_characters\":5,\"text\":\"ab\xef\xbf\xbd\"}");
}

TEST(ContextIndexTest, ListsAllButChecksInKeyOrder) {
  ContextSources sources = {{"run/b", "12345"},
                            {"artifact/task/a", "xy"},
                            {"check/b/0", "not listed"},
                            {"artifact/brief/main", ""}};
  EXPECT_EQ(platform::WriteJson(contextIndex(sources)),
            R"([{"bytes":0,"key":"artifact/brief/main"},{"bytes":2,"key":"artifact/task/a"},)"
            R"({"bytes":5,"key":"run/b"}])");
  EXPECT_EQ(contextIndex({}), platform::Json::array());
}

TEST(CompactChecksTest, KeepsTheLastThreeBounded) {
  std::vector<Check> checks;
  for (int i = 0; i < 5; ++i) {
    checks.push_back(Check{.final = i == 4,
                           .log = fmt::format(".quarnel/team/checks/t-1-1-{}.log", i + 1),
                           .command = fmt::format("npm test {}", i),
                           .passed = i != 3,
                           .output = fmt::format("output {}", i)});
  }
  checks[2].command = std::string(600, 'c');
  checks[3].output = std::string(400, 'h') + std::string(400, 't');
  std::vector<Check> got = compactChecks(checks);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].command, std::string(512, 'c') + std::string(kTruncationNote));
  EXPECT_EQ(got[0].output, "");  // passed: the command stays, the output goes
  EXPECT_EQ(got[0].log, checks[2].log);
  EXPECT_EQ(got[1].command, "npm test 3");
  EXPECT_FALSE(got[1].passed);
  EXPECT_THAT(got[1].output, StartsWith(std::string(300, 'h') + "\n\n[... content omitted"));
  EXPECT_THAT(got[1].output, testing::EndsWith(std::string(300, 't')));
  EXPECT_TRUE(got[2].final);
  EXPECT_EQ(got[2].output, "");

  std::vector<Check> two(checks.begin(), checks.begin() + 2);
  EXPECT_EQ(compactChecks(two).size(), 2u);
  EXPECT_TRUE(compactChecks({}).empty());
}

class ChangeSummaryTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(Init().ok()); }
};

TEST_F(ChangeSummaryTest, OneHundredAndOneFilesShowOneHundred) {
  WorkerTrees trees;
  std::string tree = trees.AddWorkerTree("qa", "1");
  std::vector<std::string> paths;
  for (int i = 0; i < 101; ++i) {
    std::string path = fmt::format("src/f{:03d}.js", i);
    WorkerTrees::Write(tree, path, "x\n");
    paths.push_back(path);
  }
  // Not application source: dependencies, caches, phpunit's cache.
  for (std::string path : {"node_modules/dep/i.js", "vendor/a/b.php", "lib/.cache/x.js",
                           ".phpunit.result.cache", ".phpunit.cache/r.json"}) {
    WorkerTrees::Write(tree, path, "dep\n");
    paths.push_back(path);
  }
  WorkerTrees::Commit(tree, paths, "work");

  auto summary = applicationChangeSummary(platform::Context(), tree, trees.execution().base_commit);
  ASSERT_TRUE(summary.ok()) << summary.error().text();
  EXPECT_THAT(*summary, StartsWith("101 application source files changed. Dependencies and "
                                   "generated runtime files are omitted.\n"));
  EXPECT_THAT(*summary, HasSubstr("src/f000.js"));
  EXPECT_THAT(*summary, HasSubstr("src/f079.js"));
  EXPECT_THAT(*summary, Not(HasSubstr("src/f080.js")));
  EXPECT_THAT(*summary, Not(HasSubstr("src/f080.js")));
  EXPECT_THAT(*summary, HasSubstr("src/f081.js"));
  EXPECT_THAT(*summary, HasSubstr("src/f100.js"));
  EXPECT_THAT(*summary, Not(HasSubstr("node_modules")));
  EXPECT_THAT(*summary, Not(HasSubstr("vendor")));
  EXPECT_THAT(*summary, HasSubstr("100 files changed"));  // git's own --stat line
  EXPECT_THAT(*summary,
              testing::EndsWith("\nShowing 100 of 101 source paths. Inspect remaining changes "
                                "with targeted git diff and source reads."));
}

TEST_F(ChangeSummaryTest, NoChangeIsTheFirstLineAloneAfterOneGitCall) {
  WorkerTrees trees;
  std::string tree = trees.AddWorkerTree("qa", "1");
  CountingGit git;
  auto summary = applicationChangeSummary(platform::Context(), tree, trees.execution().base_commit);
  ASSERT_TRUE(summary.ok()) << summary.error().text();
  EXPECT_EQ(*summary,
            "0 application source files changed. Dependencies and generated runtime files are "
            "omitted.\n");
  ASSERT_EQ(git.Calls().size(), 1u);
  EXPECT_THAT(git.Calls()[0], HasSubstr("diff --name-only -z"));
}

TEST_F(ChangeSummaryTest, RuntimeFilesOfALaravelProjectAreNotCounted) {
  WorkerTrees trees({{"artisan", "#!/usr/bin/env php\n"}, {"app/User.php", "<?php\n"}});
  std::string tree = trees.AddWorkerTree("qa", "1");
  WorkerTrees::Write(tree, "storage/logs/laravel.log", "log\n");
  WorkerTrees::Write(tree, "database/database.sqlite", "db\n");
  WorkerTrees::Write(tree, "storage/logs/.gitignore", "*\n");
  WorkerTrees::Write(tree, "app/User.php", "<?php // changed\n");
  WorkerTrees::Commit(tree,
                      {"storage/logs/laravel.log", "database/database.sqlite",
                       "storage/logs/.gitignore", "app/User.php"},
                      "work");
  auto summary = applicationChangeSummary(platform::Context(), tree, trees.execution().base_commit);
  ASSERT_TRUE(summary.ok()) << summary.error().text();
  EXPECT_THAT(*summary, StartsWith("2 application source files changed."));
  EXPECT_THAT(*summary, HasSubstr("app/User.php"));
  EXPECT_THAT(*summary, HasSubstr("storage/logs/.gitignore"));
  EXPECT_THAT(*summary, Not(HasSubstr("laravel.log")));
  EXPECT_THAT(*summary, Not(HasSubstr("database.sqlite")));
}

TEST_F(ChangeSummaryTest, GitFailuresAreReturned) {
  WorkerTrees trees;
  std::string tree = trees.AddWorkerTree("qa", "1");
  auto unknown = applicationChangeSummary(platform::Context(), tree, std::string(40, 'a'));
  ASSERT_FALSE(unknown.ok());
  EXPECT_THAT(unknown.error().text(), StartsWith("git diff --name-only -z"));
  // A value that git could read as an option never reaches it.
  auto option = applicationChangeSummary(platform::Context(), tree, "--output=/tmp/x");
  ASSERT_FALSE(option.ok());
  EXPECT_THAT(option.error().text(), HasSubstr("invalid git reference"));
}

}  // namespace
}  // namespace devuvovidu
