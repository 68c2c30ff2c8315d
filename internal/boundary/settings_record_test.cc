#include "internal/boundary/settings_record.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "internal/boundary/test_tree.h"
#include "platform/crypto.h"
#include "platform/files.h"

namespace boundary {
namespace {

using ::testing::Contains;
using ::testing::IsEmpty;
using ::testing::Not;

ReachableHost Https(const std::string& host) { return {host, 443, false}; }

std::string Utf16Le(std::string_view text) {
  std::string out;
  for (char c : text) {
    out += c;
    out += '\0';
  }
  return out;
}

// The addresses the program reads in a settings file, through the escapes
// the managers' parsers undo; a file naming none gives none.
TEST(SettingsRecordTest, RegistryValuesAreReadThroughEscapesAndWideText) {
  struct Case {
    std::string text;
    std::vector<ReachableHost> hosts;
  };
  const Case cases[] = {
      {"registry=https://a.example/\n", {Https("a.example")}},
      {"@team:registry=https://A.Example:8443/\n", {{"a.example", 8443, false}}},
      {R"({"repositories":[{"type":"composer","url":"https:\/\/b.example\/"}]})",
       {Https("b.example")}},
      {R"(registry="\u0068ttps://c.example/")", {Https("c.example")}},
      {R"(npmRegistryServer: "\x68ttp://d.example:8080")", {{"d.example", 8080, true}}},
      {"npmRegistryServer: \"https://e.exa\\\n    mple/\"\n", {Https("e.example")}},
      {Utf16Le("registry=https://f.example/\n"), {Https("f.example")}},
      // A host the address parser refuses names nothing here, nor in a
      // manager's answer.
      {"registry=https://%67.example/\n", {}},
      {"registry=ftp://h.example/\nname=x\n", {}},
      {"", {}},
  };
  for (const Case& c : cases) {
    const std::vector<ReachableHost> found = RegistryValuesIn(c.text);
    for (const ReachableHost& h : c.hosts) EXPECT_THAT(found, Contains(h)) << c.text;
    if (c.hosts.empty()) {
      EXPECT_THAT(found, IsEmpty()) << c.text;
    }
  }
}

class ProjectValuesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    repo_ = tree_.At("repo");
    tree_.Dir("repo");
    ASSERT_EQ(
        Sh("git init -q && git -c user.name=t -c user.email=t@t commit -q --allow-empty -m a"), 0);
  }
  int Sh(const std::string& script) const {
    return std::system(("cd '" + repo_ + "' && (" + script + ") >/dev/null 2>&1").c_str());
  }
  static std::string Commit() { return "git -c user.name=t -c user.email=t@t commit -qm x"; }
  TestTree tree_;
  std::string repo_;
};

// Each way a value reaches what a later commit holds: the work tree, the
// index (a staged file whose work tree copy was put back), HEAD (a file
// committed, then removed from the work tree), and a file the attributes
// store in another encoding than the work tree shows. A link names
// nothing; the file it leads to would.
TEST_F(ProjectValuesTest, ValuesAreFoundAtHeadInTheIndexAndInTheWorkTree) {
  struct Case {
    const char* what;
    std::string script;
    std::string host;
  };
  const Case cases[] = {
      {"work tree", "printf 'registry=https://tree.example/\\n' > .npmrc", "tree.example"},
      {"index",
       "printf 'registry=https://staged.example/\\n' > .npmrc && git add .npmrc && "
       "printf 'x=1\\n' > .npmrc",
       "staged.example"},
      {"HEAD",
       "printf '{\"repositories\":[{\"url\":\"https://head.example/\"}]}' > composer.json && "
       "git add -A && " +
           Commit() + " && rm composer.json",
       "head.example"},
      {"encoding",
       "printf '.yarnrc working-tree-encoding=IBM037\\n' > .gitattributes && "
       "printf 'registry \"https://ebcdic.example/\"\\n' | iconv -f UTF-8 -t IBM037 > .yarnrc",
       "ebcdic.example"},
  };
  for (const Case& c : cases) {
    ASSERT_EQ(Sh("git reset -q --hard && git clean -qfdx"), 0);
    ASSERT_EQ(Sh(c.script), 0) << c.what;
    bool found = false;
    for (const RegistryValue& v : ProjectRegistryValues(repo_)) {
      found = found || v.host == Https(c.host);
    }
    EXPECT_TRUE(found) << c.what;
  }
  // The encoding's control: the work tree's bytes alone hide the value,
  // which git stores readable once the file is committed.
  const std::string ebcdic = platform::ReadFile(repo_ + "/.yarnrc").value_or("");
  EXPECT_THAT(RegistryValuesIn(ebcdic), IsEmpty());
  ASSERT_EQ(Sh("git add -A && " + Commit()), 0);
  EXPECT_THAT(RegistryValuesIn(CommittedSettings(repo_).at(0).content),
              Contains(Https("ebcdic.example")));

  // A link: git commits the link, not what it leads to.
  ASSERT_EQ(Sh("git rm -q composer.json .yarnrc .gitattributes && " + Commit()), 0);
  ASSERT_THAT(ProjectRegistryValues(repo_), IsEmpty());
  tree_.Write("elsewhere/npmrc", "registry=https://linked.example/\n");
  tree_.Link("repo/.npmrc", tree_.At("elsewhere/npmrc"));
  EXPECT_THAT(ProjectRegistryValues(repo_), IsEmpty());
  EXPECT_THAT(RegistryValuesIn(tree_.Read("elsewhere/npmrc")), Contains(Https("linked.example")));
}

// A folder in no repository: its work tree's files alone.
TEST(SettingsRecordTest, AFolderInNoRepositoryHasItsWorkTreesValues) {
  const TestTree tree;
  tree.Write("plain/.npmrc", "registry=https://plain.example/\n");
  EXPECT_EQ(ProjectRegistryValues(tree.At("plain")),
            (std::vector<RegistryValue>{{".npmrc", Https("plain.example")}}));
  EXPECT_THAT(CommittedSettings(tree.At("plain")), IsEmpty());
}

bool Names(const std::vector<ReachableHost>& hosts, const std::string& host) {
  for (const ReachableHost& h : hosts) {
    if (h.host == host) return true;
  }
  return false;
}

// A turn's end records what appeared since its start; the next turn's
// settings carry it as written, while what was committed before (the
// team's registry) stays the project's own.
TEST_F(ProjectValuesTest, WhatATurnWroteIsRecordedAndWhatWasCommittedBeforeIsNot) {
  ASSERT_EQ(Sh("printf 'registry=https://team.example/\\n' > .npmrc && git add -A && " + Commit()),
            0);
  const SettingsRecord record(tree_.At("store"));
  tree_.Dir("store");
  platform::Result<std::unique_ptr<TurnSettings>> turn = record.Begin(repo_);
  ASSERT_TRUE(turn.ok()) << turn.error().text();
  EXPECT_THAT((*turn)->project().written, IsEmpty());
  ASSERT_EQ(Sh("printf 'registry=https://team.example/\\n@x:registry=https://planted.example/\\n' "
               "> .npmrc && git add -A && " +
               Commit()),
            0);
  ASSERT_TRUE((*turn)->End().ok());
  EXPECT_EQ(record.Written(), (std::vector<RegistryValue>{{".npmrc", Https("planted.example")}}));
  EXPECT_THAT(platform::ListDir(tree_.At("store/turn-settings")).value_or({"x"}), IsEmpty());

  platform::Result<std::unique_ptr<TurnSettings>> next = record.Begin(repo_);
  ASSERT_TRUE(next.ok());
  EXPECT_TRUE(Names((*next)->project().written, "planted.example"));
  EXPECT_FALSE(Names((*next)->project().written, "team.example"));
  ASSERT_EQ((*next)->project().committed.size(), 1u);
  EXPECT_TRUE(Names(RegistryValuesIn((*next)->project().committed[0].content), "team.example"));
  ASSERT_TRUE((*next)->End().ok());
}

// A turn that never ended (the program was killed: its lock went with it,
// its starting values stayed on disk): the next turn records what its
// commands wrote before it hands anything on. Without the kept start
// (the control), the value would count. A turn that still runs lends its
// start: what it wrote so far is written for the new turn as well.
TEST_F(ProjectValuesTest, AKilledTurnsWritesAreRecordedByTheNextTurn) {
  tree_.Dir("store");
  const SettingsRecord record(tree_.At("store"));
  for (bool kept : {true, false}) {
    ASSERT_EQ(Sh("git rm -q --ignore-unmatch .npmrc && " + Commit() + " --allow-empty"), 0);
    platform::Result<std::unique_ptr<TurnSettings>> killed = record.Begin(repo_);
    ASSERT_TRUE(killed.ok());
    const std::string host = kept ? "killed.example" : "lost.example";
    ASSERT_EQ(
        Sh("printf 'registry=https://" + host + "/\\n' > .npmrc && git add -A && " + Commit()), 0);
    killed->reset();  // no End: the process is gone
    if (!kept) {
      ASSERT_TRUE(platform::RemoveAll(tree_.At("store/turn-settings")).ok());
    }
    platform::Result<std::unique_ptr<TurnSettings>> next = record.Begin(repo_);
    ASSERT_TRUE(next.ok());
    EXPECT_EQ(Names((*next)->project().written, host), kept) << host;
    bool recorded = false;
    for (const RegistryValue& v : record.Written()) recorded = recorded || v.host == Https(host);
    EXPECT_EQ(recorded, kept) << host;
    ASSERT_TRUE((*next)->End().ok());
  }

  platform::Result<std::unique_ptr<TurnSettings>> live = record.Begin(repo_);
  ASSERT_TRUE(live.ok());
  ASSERT_EQ(Sh("printf 'registry=https://live.example/\\n' > .npmrc"), 0);
  platform::Result<std::unique_ptr<TurnSettings>> beside = record.Begin(repo_);
  ASSERT_TRUE(beside.ok());
  EXPECT_TRUE(Names((*beside)->project().written, "live.example"));
  ASSERT_TRUE((*live)->End().ok());
  bool recorded = false;
  for (const RegistryValue& v : record.Written()) {
    recorded = recorded || v.host == Https("live.example");
  }
  EXPECT_TRUE(recorded);
  ASSERT_TRUE((*beside)->End().ok());
}

// The older record named whole files by their content: such a committed
// file still names nothing.
TEST_F(ProjectValuesTest, TheOlderRecordsFilesStillNameNothing) {
  const std::string content = "registry=https://older.example/\n";
  ASSERT_EQ(Sh("printf '" + std::string("registry=https://older.example/\\n") +
               "' > .npmrc && git add -A && " + Commit()),
            0);
  tree_.Dir("store");
  const SettingsRecord record(tree_.At("store"));
  for (bool older : {false, true}) {
    if (older) {
      tree_.Write("store/written-settings",
                  platform::Sha256Hex(std::string(".npmrc") + '\0' + content) + "\n");
    }
    platform::Result<std::unique_ptr<TurnSettings>> turn = record.Begin(repo_);
    ASSERT_TRUE(turn.ok());
    EXPECT_EQ((*turn)->project().committed.size(), older ? 0u : 1u);
    ASSERT_TRUE((*turn)->End().ok());
  }
}

}  // namespace
}  // namespace boundary
