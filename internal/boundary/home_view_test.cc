#include "internal/boundary/home_view.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "internal/boundary/test_tree.h"

namespace boundary {
namespace {

using ::testing::UnorderedElementsAreArray;

TEST(AroundRootHiddenTest, TheFirstFolderOnTheWayDownThatIsNoSystemFolder) {
  struct Case {
    const char* root;
    const char* home;
    const char* hidden;
  };
  const Case cases[] = {
      {"/work/clients/app", "/root", "/work"},
      {"/work/app", "/root", "/work"},
      {"/srv/app", "", "/srv"},
      {"/var/www/site", "/root", "/var/www"},
      {"/usr/local/src/app", "/root", "/usr/local/src"},
      {"/home/shared/app", "/home/alice", "/home"},
      {"/mnt/data/code/app", "/home/alice", "/mnt"},
      // Inside the home the home's own view hides the rest.
      {"/home/alice/code/app", "/home/alice", ""},
      // Inside the private temporary folder, or with nothing around it but
      // system folders.
      {"/tmp/x/app", "/root", ""},
      {"/work", "/root", ""},
      {"/opt/app", "/root", ""},
      {"relative/app", "/root", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(AroundRootHidden(c.root, c.home), c.hidden) << c.root << " with home " << c.home;
  }
}

TEST(TopLevelHiddenTest, ARootRightBelowTheTopHidesItsNeighboursButTheSystemsOwn) {
  const std::vector<std::string> top = {"bin",   "data", "etc", "home", "myapp", "opt",
                                        "other", "srv",  "tmp", "usr",  "var",   "work"};
  EXPECT_EQ(TopLevelHidden("/myapp", "/root", top),
            (std::vector<std::string>{"/data", "/other", "/work"}));
  // Deeper roots, a root in the home (or the home itself), and a root
  // above the home, which shows the home whole but not the rest.
  EXPECT_THAT(TopLevelHidden("/work/app", "/root", top), ::testing::IsEmpty());
  EXPECT_THAT(TopLevelHidden("/myapp", "/myapp", top), ::testing::IsEmpty());
  EXPECT_EQ(TopLevelHidden("/home", "/home/alice", top),
            (std::vector<std::string>{"/data", "/myapp", "/other", "/work"}));
  EXPECT_EQ(TopLevelHidden("/myapp", "/data/alice", top),
            (std::vector<std::string>{"/data", "/other", "/work"}));
}

TEST(HomeViewTest, PathFoldersInsideWhatShowsEmptyAroundTheRootAreShownAgain) {
  TestTree tree(/*visible=*/true);
  tree.Write("project/a.txt", "");
  tree.Write("tools/node/bin/node", "");
  tree.Write("other/.env", "");
  HomeView view = MakeHomeView(tree.At("project"), "/nonexistent-home",
                               "/usr/bin:" + tree.At("tools/node/bin"));
  ASSERT_EQ(view.around_root, (std::vector<std::string>{tree.path()}));
  // A bin folder comes with its tool's folder.
  EXPECT_EQ(view.shown_around, (std::vector<std::string>{tree.At("tools/node")}));
  EXPECT_FALSE(view.Visible(tree.At("other/.env"), {tree.At("project")}, {}));
  EXPECT_TRUE(view.Visible(tree.At("project/a.txt"), {tree.At("project")}, {}));
  EXPECT_TRUE(view.Visible(tree.At("tools/node/bin/node"), {tree.At("project")}, {}));
}

TEST(HomeShownPathsTest, PathFoldersToolchainsAndGitConfigurationOnly) {
  TestTree tree;
  const std::string home = tree.At("home");
  tree.Write("home/.nvm/versions/node/v20/bin/node", "#!/bin/sh\n");
  tree.Write("home/.rustup/settings.toml", "");
  tree.Write("home/.cargo/bin/cargo", "");
  tree.Write("home/.cargo/credentials.toml", "SECRET");
  tree.Write("home/.cargo/registry/index/x", "");
  tree.Write("home/.pyenv/version", "3.11\n");
  tree.Write("home/bin/tool", "");
  tree.Write("home/.local/share/app/bin/app", "");
  tree.Dir("home/.local/bin");
  tree.Link("home/.local/bin/app", "../share/app/bin/app");
  tree.Write("home/.local/share/other/bin/other", "");
  tree.Write("home/dotfiles/run", "");
  tree.Link("home/.local/bin/run", home + "/dotfiles/run");
  tree.Link("home/.local/bin/sh", "/bin/sh");
  // A link into another project's bin folder shows the file, not the
  // project with its .env.
  tree.Write("home/code/proj/bin/deploy", "#!/bin/sh\n");
  tree.Write("home/code/proj/.env", "SECRET");
  tree.Link("home/.local/bin/deploy", home + "/code/proj/bin/deploy");
  tree.Write("home/code/plain/bin/tool", "#!/bin/sh\n");
  tree.Write("home/code/plain/package.json", "{}");
  tree.Link("home/.local/bin/tool", home + "/code/plain/bin/tool");
  tree.Write("home/projects/.env", "SECRET");
  tree.Link("home/.local/bin/env", home + "/projects/.env");
  tree.Write("home/.ssh/bin/x", "");
  tree.Write("home/.gitconfig",
             "[user]\n\tname = Person\n[include]\n\tpath = ~/.gitconfig-work\n"
             "[includeIf \"gitdir:~/code/\"]\n\tpath = inc/code.gitconfig\n");
  tree.Write("home/.gitconfig-work",
             "[user]\n\temail = p@example.com\n[core]\n\texcludesFile = ~/.gitignore_global\n"
             "[include]\n\tpath = ~/.gitconfig\n\tpath = ~/.ssh/gitconfig\n");
  tree.Write("home/inc/code.gitconfig", "[commit]\n\tgpgsign = false\n");
  tree.Write("home/.gitignore_global", "*.swp\n");
  tree.Write("home/.ssh/gitconfig", "");
  tree.Write("home/.config/git/ignore", "*.log\n");
  tree.Write("home/.config/gh/hosts.yml", "SECRET");
  tree.Write("home/.bashrc", "");
  tree.Write("home/code/other/.env", "SECRET");
  const std::string path = "/usr/bin:" + home + ":" + home + "/bin:" + home +
                           "/.local/bin/:relative:" + home + "/.ssh/bin:" + home + "/missing";
  EXPECT_THAT(HomeShownPaths(home, path), UnorderedElementsAreArray(std::vector<std::string>{
                                              home + "/bin",
                                              home + "/.local/bin",
                                              home + "/.local/share/app",
                                              home + "/dotfiles/run",
                                              home + "/code/proj/bin/deploy",
                                              home + "/code/plain/bin/tool",
                                              home + "/.nvm",
                                              home + "/.pyenv",
                                              home + "/.rustup",
                                              home + "/.cargo/bin",
                                          }));
  EXPECT_EQ(GitConfigFiles(home),
            (std::vector<std::string>{home + "/.gitconfig", home + "/.gitconfig-work",
                                      home + "/inc/code.gitconfig", home + "/.gitignore_global",
                                      home + "/.ssh/gitconfig"}));
}

TEST(HomeViewTest, ARootAtOrAboveTheHomeShowsItWhole) {
  TestTree tree;
  tree.Write("home/.bashrc", "");
  HomeView above = MakeHomeView(tree.path(), tree.At("home"), "");
  EXPECT_EQ(above.home, "");
  HomeView at = MakeHomeView(tree.At("home"), tree.At("home"), "");
  EXPECT_EQ(at.home, "");
  HomeView inside = MakeHomeView(tree.At("home/code"), tree.At("home"), "");
  EXPECT_EQ(inside.home, tree.At("home"));
  EXPECT_THAT(inside.around_root, ::testing::IsEmpty());
}

// Secrets in what the home shows: git's and cargo's configuration come as
// copies without them, and npm's configuration and environment files are
// hidden inside every shown folder (but in the root).
TEST(HomeViewTest, ConfigurationIsShownAsCopiesAndSecretNamesInsideAreHidden) {
  TestTree tree;
  const std::string home = tree.At("home");
  tree.Write("home/.gitconfig",
             "[user]\n\tname = Person\n[http]\n\textraHeader = Authorization: Bearer SECRET-1\n"
             "[include]\n\tpath = ~/.gitconfig-inc\n");
  tree.Write("home/.gitconfig-inc",
             "[url \"https://u:SECRET-2@example.com/\"]\n\tinsteadOf = gh:\n");
  tree.Write("home/.cargo/config.toml", "[registry]\ntoken = \"SECRET-3\"\n[build]\njobs = 2\n");
  tree.Write("home/.nvm/versions/node/v20/etc/npmrc", "//r/:_authToken=SECRET-4\n");
  tree.Write("home/.nvm/versions/node/v20/bin/node", "");
  tree.Write("home/.nvm/alias/.env.local", "SECRET-5");
  tree.Write("home/.nvm/versions/node/v20/lib/node_modules/x/.env", "a package's");
  tree.Write("home/code/app/.env", "the root's own");
  tree.Write("xdg/git/config", "[credential]\n\thelper = store\n[core]\n\tautocrlf = input\n");
  ::setenv("XDG_CONFIG_HOME", tree.At("xdg").c_str(), 1);
  HomeView view = MakeHomeView(tree.At("home/code/app"), home, "");
  ::unsetenv("XDG_CONFIG_HOME");
  std::vector<std::string> copied;
  std::string texts;
  for (const HomeView::Copy& copy : view.copies) {
    if (copy.path.rfind(tree.path(), 0) != 0) continue;  // the system's own
    copied.push_back(copy.path);
    texts += copy.text;
  }
  EXPECT_THAT(copied,
              UnorderedElementsAreArray(std::vector<std::string>{
                  home + "/.gitconfig", tree.At("xdg/git/config"), home + "/.gitconfig-inc",
                  home + "/.cargo/config.toml", home + "/.nvm/versions/node/v20/etc/npmrc"}));
  EXPECT_THAT(texts, ::testing::Not(::testing::HasSubstr("SECRET")));
  EXPECT_THAT(texts, ::testing::HasSubstr("name = \"Person\""));
  EXPECT_THAT(texts, ::testing::HasSubstr("\"jobs\" = 2"));
  EXPECT_THAT(texts, ::testing::HasSubstr("autocrlf = \"input\""));
  EXPECT_THAT(texts, ::testing::Not(::testing::HasSubstr("helper")));
  std::vector<std::string> hidden;
  for (const std::string& path : view.hidden_inside) {
    if (path.rfind(tree.path(), 0) == 0) hidden.push_back(path);
  }
  EXPECT_THAT(hidden, UnorderedElementsAreArray(std::vector<std::string>{
                          home + "/.nvm/alias/.env.local",
                          home + "/.nvm/versions/node/v20/lib/node_modules/x/.env"}));
  EXPECT_THAT(texts, ::testing::Not(::testing::HasSubstr("_authToken")));
  // The names, and the walk's bound.
  for (const char* name :
       {"npmrc", ".npmrc", ".env", ".ENV", ".env.production", ".ssh", "id_rsa"}) {
    EXPECT_TRUE(HiddenInsideShownName(name)) << name;
  }
  for (const char* name : {"env", ".envrc", "npmrc.d", "config"}) {
    EXPECT_FALSE(HiddenInsideShownName(name)) << name;
  }
  // Past the walk's limit, what it did not read is hidden whole.
  EXPECT_THAT(HiddenInsideShown({home + "/.nvm"}, "", 1),
              UnorderedElementsAreArray(
                  std::vector<std::string>{home + "/.nvm/versions", home + "/.nvm/alias"}));
}

// A PATH folder named bin comes with its tool's folder (a cloud SDK's lib
// beside it), but not the home, a generic folder or a project; a link on
// PATH to a folder shows it only as a toolchain.
TEST(HomeShownPathsTest, ABinFolderComesWithItsToolAndAFolderLinkOnlyAsAToolchain) {
  TestTree tree;
  const std::string home = tree.At("home");
  tree.Write("home/google-cloud-sdk/bin/gcloud", "");
  tree.Write("home/google-cloud-sdk/lib/gcloud.py", "");
  tree.Write("home/code/app/bin/run", "");
  tree.Write("home/code/app/package.json", "{}");
  tree.Write("home/bin/tool", "");
  tree.Write("home/.local/bin/x", "");
  tree.Write("home/tools/jdk/release", "");
  tree.Write("home/code/repo/notes", "");
  tree.Dir("home/code/repo/.git");
  tree.Dir("home/links");
  tree.Link("home/links/jdk", home + "/tools/jdk");
  tree.Link("home/links/repo", home + "/code/repo");
  tree.Link("home/links/home", home);
  const std::string path = home + "/google-cloud-sdk/bin:" + home + "/code/app/bin:" + home +
                           "/bin:" + home + "/.local/bin:" + home + "/links";
  EXPECT_THAT(HomeShownPaths(home, path),
              UnorderedElementsAreArray(std::vector<std::string>{
                  home + "/google-cloud-sdk", home + "/code/app/bin", home + "/bin",
                  home + "/.local/bin", home + "/links", home + "/tools/jdk"}));
}

// The walk is kept while its folders are unchanged, and walks again when
// one of them changes, however deep.
TEST(WalkShownTest, KeptWhileTheFoldersAreUnchanged) {
  TestTree tree;
  tree.Write("tc/a/b/c/file", "");
  tree.Write("tc/a/npmrc", "//r/:_authToken=T\n");
  const std::vector<std::string> shown = {tree.At("tc")};
  ShownWalk first = WalkShown(shown, "", kWalkLimit);
  EXPECT_THAT(first.hidden, ::testing::IsEmpty());
  ASSERT_EQ(first.settings.size(), 1u);
  EXPECT_EQ(first.settings[0].first, tree.At("tc/a/npmrc"));
  EXPECT_EQ(first.settings[0].second, SettingsShown::kNpmrc);
  tree.Write("tc/a/b/c/.env", "SECRET");
  tree.Write("tc/a/b/c/.npmrc.bak", "SECRET");
  ASSERT_EQ(::mkfifo(tree.At("tc/a/b/pipe").c_str(), 0600), 0);
  EXPECT_THAT(
      WalkShown(shown, "", kWalkLimit).hidden,
      UnorderedElementsAreArray(std::vector<std::string>{
          tree.At("tc/a/b/c/.env"), tree.At("tc/a/b/c/.npmrc.bak"), tree.At("tc/a/b/pipe")}));
  // Inside the root, the root's own.
  EXPECT_THAT(WalkShown(shown, tree.At("tc/a/b"), kWalkLimit).hidden, ::testing::IsEmpty());
  // A root elsewhere changes nothing: the same walk as without one.
  tree.Dir("elsewhere");
  const std::vector<std::string> without = WalkShown(shown, "", kWalkLimit).hidden;
  EXPECT_EQ(WalkShown(shown, tree.At("elsewhere"), kWalkLimit).hidden, without);
  EXPECT_EQ(without.size(), 3u);
  // And a root that holds a shown part takes it whole.
  EXPECT_THAT(WalkShown(shown, tree.path(), kWalkLimit).hidden, ::testing::IsEmpty());
}

TEST(SettingsNameShownTest, TheTablesNames) {
  struct Case {
    const char* parent;
    const char* name;
    std::optional<SettingsShown> shown;
  };
  const Case cases[] = {
      {"npm", "npmrc", SettingsShown::kNpmrc},
      {"x", ".npmrc", SettingsShown::kNpmrc},
      {"x", "npmrc.bak", SettingsShown::kHidden},
      {"x", ".npmrc~", SettingsShown::kHidden},
      {"3.11.0", "pip.conf", SettingsShown::kIni},
      {"x", "pip.conf.orig", SettingsShown::kHidden},
      {"conf", "settings.xml", SettingsShown::kMavenEmpty},
      {"x", "settings.xml.bak", SettingsShown::kHidden},
      {"miniconda3", ".condarc", SettingsShown::kHidden},
      {"x", "settings.xml", std::nullopt},
      {"x", "package.json", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(SettingsNameShown(c.parent, c.name), c.shown) << c.parent << "/" << c.name;
  }
}

}  // namespace
}  // namespace boundary
