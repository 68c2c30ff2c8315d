/*
 * Tests the bootstrap from end to end in temporary projects, with a fake toolchain standing in for
 * composer and the real shell tool running the command. The fixture records each command, so a
 * test can tell a refusal made before composer from a failure after it. Most checks look at what
 * is left on disk: file contents, modes, the marker and leftover scaffold folders. The last tests
 * cover the skeleton check, the base64 encoder and the .env rewrite on their own.
 */
#include "devuvovidu/bootstrap.h"

#include <gtest/gtest.h>
#include <re2/re2.h>
#include <sys/stat.h>

#include "devuvovidu/bootstrap_testing.h"
#include "devuvovidu/execution_testing.h"
#include "devuvovidu/paths_testing.h"
#include "devuvovidu/store.h"
#include "internal/tools/bash_tool.h"
#include "internal/tools/workspace.h"
#include "platform/files.h"
#include "platform/json.h"

namespace devuvovidu {
namespace {

constexpr std::string_view kCreated =
    "Created official Laravel 13.* skeleton, preserving existing files. Dependencies are "
    "installed by approved task checks.";

std::string TextOf(const tools::Result& r) {
  std::string out;
  for (const session::Block& b : r.content) out += b.text;
  return out;
}

// Sets a umask that would strip every mode the bootstrap asks for, so the
// tests see the modes it sets explicitly.
class StrictUmask {
 public:
  // 077 turns 0755 into 0700 and 0644 into 0600. The destructor puts the old mask back, since the
  // umask belongs to the whole process and would leak into later tests.
  StrictUmask() : old_(::umask(077)) {}
  ~StrictUmask() { ::umask(old_); }

 private:
  mode_t old_;
};

// One project with an open store, plus a command that records what it runs. Tests that need a
// second project build their own and pass its root to CommandIn, which still records into the same
// commands_.
class BootstrapTest : public ::testing::Test {
 protected:
  BootstrapTest() {
    p_.Mkdir(".quarnel/team");
    command_ = CommandIn(p_.root());
  }

  // Runs commands through the shell tool in `root`, as the runner's command
  // path does, and remembers them.
  BootstrapCommand CommandIn(std::string root) {
    // The lambda keeps `this` to reach commands_, so it must not outlive the fixture; the root is
    // held by value.
    return [this, root](const platform::Context& ctx, const std::string& command) {
      // Recorded before the run, so a command that fails is counted as well.
      commands_.push_back(command);
      tools::BashTool bash(*tools::NewWorkspace(root));
      platform::JsonWriter w;
      w.BeginObject().Key("command").String(command).Key("timeout_ms").Int(300000).EndObject();
      platform::Result<tools::Result> r = bash.Execute(ctx, w.str());
      // A failure of the tool itself becomes an error result, the one form of failure that
      // runBootstrap looks for.
      return r.ok() ? *r : tools::Error(r.error().text());
    };
  }

  tools::Result Run(std::string_view version) {
    return runBootstrap(platform::Context::Background(), *store_, version, command_);
  }

  std::string Read(std::string_view rel) {
    platform::Result<std::string> r = platform::ReadFile(p_.Path(rel));
    // An unreadable file yields its error in angle brackets, so a comparison fails with the reason
    // shown and a missing file is not mistaken for an empty one.
    return r.ok() ? *r : "<" + r.error().text() + ">";
  }

  bool Exists(std::string_view rel) {
    struct stat st;
    // lstat also reports a dangling link, so a link that was copied by mistake would be noticed.
    return ::lstat(p_.Path(rel).c_str(), &st) == 0;
  }

  // Entries of the team folder whose names begin "scaffold-".
  std::vector<std::string> Scaffolds() {
    std::vector<std::string> out;
    platform::Result<std::vector<std::string>> names = platform::ListDir(p_.Path(".quarnel/team"));
    for (const std::string& n : *names) {
      if (n.starts_with("scaffold-")) out.push_back(n);
    }
    return out;
  }

  FakeToolchain toolchain_;
  // Declared before store_, whose initializer reads p_.root(); members are initialized in
  // declaration order.
  TempProject p_;
  std::shared_ptr<Store> store_ = OpenTestStore(p_.root());
  std::vector<std::string> commands_;
  BootstrapCommand command_;
};

TEST_F(BootstrapTest, VersionMustBeConfirmed) {
  // "10.3.*" shows that a minor number is allowed; the rejected forms lack the final ".*", lack a
  // number, or repeat the star.
  struct Case {
    std::string_view version;
    bool ok;
  } cases[] = {{"13.*", true}, {"10.3.*", true}, {"13", false},    {"13.x", false},
               {"", false},    {"*", false},     {"13.*.*", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.version);
    // Each case gets a new project, because a successful one leaves a marker that would change the
    // outcome of the next.
    TempProject p;
    p.Mkdir(".quarnel/team");
    std::shared_ptr<Store> store = OpenTestStore(p.root());
    commands_.clear();
    tools::Result r =
        runBootstrap(platform::Context::Background(), *store, c.version, CommandIn(p.root()));
    if (c.ok) {
      EXPECT_FALSE(r.is_error) << TextOf(r);
      EXPECT_EQ(commands_.size(), 1u);
    } else {
      EXPECT_TRUE(r.is_error);
      EXPECT_EQ(TextOf(r), "bootstrap requires a confirmed Laravel version, e.g. 13.*");
      // The refusal has to come before composer is started, not only as the final result.
      EXPECT_TRUE(commands_.empty());
    }
  }
}

TEST_F(BootstrapTest, CreatesTheSkeletonWithExactModes) {
  // Must be in place before the run, and lasts to the end of the test.
  StrictUmask umask;
  // The user's file exists first, so the copy has to pass over the template's README.md.
  p_.Write("README.md", "the user's readme");
  tools::Result r = Run("13.*");
  ASSERT_FALSE(r.is_error) << TextOf(r);
  EXPECT_EQ(TextOf(r), kCreated);

  ASSERT_EQ(commands_.size(), 1u);
  // The digits are the clock value in the scaffold's name, which the test cannot know. The path is
  // relative, since the command runs in the project folder.
  EXPECT_TRUE(RE2::FullMatch(
      commands_[0], R"(composer create-project laravel/laravel "\.quarnel/team/)"
                    R"(scaffold-\d+" "13\.\*" --no-install --no-interaction --no-scripts)"))
      << commands_[0];

  EXPECT_EQ(Read("composer.json"), "{\"name\":\"laravel/laravel\",\"version\":\"13.*\"}\n");
  EXPECT_EQ(Read("README.md"), "the user's readme");  // never overwritten
  EXPECT_EQ(Read("app/Models/User.php"), "<?php class User {}\n");
  EXPECT_TRUE(skeletonReady(p_.root()));
  // The first three are held back by name and link.json for being a link. The project has a
  // .quarnel folder of its own, so the check looks for an entry below it.
  for (const char* skipped : {".env.testing", ".git", ".quarnel/state", "link.json"}) {
    EXPECT_FALSE(Exists(skipped)) << skipped;
  }
  for (const char* folder : {"app", "app/Models", "bootstrap", "database"}) {
    EXPECT_EQ(ModeOf(p_.Path(folder)), 0755u) << folder;
  }
  for (const char* file : {"composer.json", "artisan", "bootstrap/app.php", ".env.example"}) {
    EXPECT_EQ(ModeOf(p_.Path(file)), 0644u) << file;
  }
  EXPECT_EQ(ModeOf(p_.Path(".env")), 0600u);
  EXPECT_EQ(ModeOf(p_.Path("database/database.sqlite")), 0600u);
  // Read would give a bracketed error for a missing file, so "" shows that the file exists and is
  // empty.
  EXPECT_EQ(Read("database/database.sqlite"), "");
  EXPECT_EQ(ModeOf(p_.Path(".quarnel/team/bootstrap.json")), 0600u);
  EXPECT_EQ(Read(".quarnel/team/bootstrap.json"), R"({"status":"complete","version":"13.*"})");
  // The scaffold is removed after success too, not only after a failure.
  EXPECT_TRUE(Scaffolds().empty());

  // The new .env: the example with a fresh key, every other line unchanged.
  const std::string env = Read(".env");
  std::string key;
  // 32 bytes are ten groups of three, giving 40 characters, and two bytes more, giving three
  // characters and "=". The captured key includes that "=".
  ASSERT_TRUE(RE2::PartialMatch(env, R"((?m)^APP_KEY=base64:([A-Za-z0-9+/]{43}=)$)", &key)) << env;
  // Comparing the whole text shows that the commented APP_KEY line and the other settings came
  // through untouched.
  EXPECT_EQ(env, "APP_NAME=Laravel\nAPP_KEY=base64:" + key +
                     "\nAPP_DEBUG=true\n# APP_KEY= stays a comment\nDB_CONNECTION=sqlite\n");

  // Once complete, the same version succeeds without running anything.
  r = Run("13.*");
  EXPECT_FALSE(r.is_error);
  EXPECT_EQ(TextOf(r), "Laravel skeleton already created and verified by this workflow");
  // Still one command in total, so the second call returned on the marker and the skeleton check
  // alone.
  EXPECT_EQ(commands_.size(), 1u);
  EXPECT_EQ(Read(".env"), env);
}

TEST_F(BootstrapTest, KeysDifferBetweenProjects) {
  ASSERT_FALSE(Run("13.*").is_error);
  TempProject other;
  other.Mkdir(".quarnel/team");
  std::shared_ptr<Store> store = OpenTestStore(other.root());
  ASSERT_FALSE(
      runBootstrap(platform::Context::Background(), *store, "13.*", CommandIn(store->Root()))
          .is_error);
  // Both files come from the same example, so the key is the part that can make them differ.
  EXPECT_NE(Read(".env"), *platform::ReadFile(other.Path(".env")));
}

TEST_F(BootstrapTest, ExistingApplicationWithoutMarkerIsRefused) {
  p_.Write("composer.json", "{}");
  tools::Result r = Run("13.*");
  EXPECT_TRUE(r.is_error);
  EXPECT_EQ(TextOf(r), "bootstrap will not replace an existing application with composer.json");
  EXPECT_TRUE(commands_.empty());

  // A dangling link named composer.json counts as one too.
  TempProject p;
  p.Mkdir(".quarnel/team");
  // gone.json is never created; a check that followed the link would find nothing and let the
  // bootstrap go on.
  p.Link("composer.json", "gone.json");
  std::shared_ptr<Store> store = OpenTestStore(p.root());
  r = runBootstrap(platform::Context::Background(), *store, "13.*", CommandIn(store->Root()));
  EXPECT_EQ(TextOf(r), "bootstrap will not replace an existing application with composer.json");
}

TEST_F(BootstrapTest, CopyingMarkerResumesAndKeepsExistingFiles) {
  // The state after an interrupted copy: the marker is present, composer.json has arrived and
  // artisan has not. Without the marker this composer.json would cause a refusal.
  p_.Write(".quarnel/team/bootstrap.json", R"({"status":"copying","version":"13.*"})");
  p_.Write("composer.json", "{\"copied\":\"first time\"}");
  p_.Write(".env", "APP_KEY=mine\n");
  tools::Result r = Run("13.*");
  ASSERT_FALSE(r.is_error) << TextOf(r);
  EXPECT_EQ(TextOf(r), kCreated);
  // The texts differ from the template's, so an overwrite would show here and in .env below.
  EXPECT_EQ(Read("composer.json"), "{\"copied\":\"first time\"}");
  EXPECT_EQ(Read(".env"), "APP_KEY=mine\n");
  EXPECT_TRUE(skeletonReady(p_.root()));
  EXPECT_EQ(Read(".quarnel/team/bootstrap.json"), R"({"status":"complete","version":"13.*"})");
}

TEST_F(BootstrapTest, CompleteMarkerWithMissingSkeletonRunsAgain) {
  ASSERT_FALSE(Run("13.*").is_error);
  // Removing one of the three required files is enough to make the complete marker insufficient.
  ASSERT_TRUE(platform::RemoveAll(p_.Path("artisan")).ok());
  tools::Result r = Run("13.*");
  EXPECT_EQ(TextOf(r), kCreated);
  // Composer ran a second time to supply the missing file.
  EXPECT_EQ(commands_.size(), 2u);
  EXPECT_TRUE(skeletonReady(p_.root()));
}

// The version cases show that status plays no part in that refusal and that an absent version
// counts as a different one. The others are a number in place of text, an array, and text that is
// not JSON.
TEST_F(BootstrapTest, MarkerRefusals) {
  struct Case {
    std::string_view marker;
    std::string_view version;
    std::string_view want;
  } cases[] = {
      {R"({"status":"complete","version":"12.*"})", "13.*",
       "bootstrap version differs from the existing workflow skeleton; revise the plan rather "
       "than replacing it"},
      {R"({"status":"copying","version":"12.*"})", "13.*",
       "bootstrap version differs from the existing workflow skeleton; revise the plan rather "
       "than replacing it"},
      {R"({"status":"complete"})", "13.*",
       "bootstrap version differs from the existing workflow skeleton; revise the plan rather "
       "than replacing it"},
      {R"({"status":"complete","version":13})", "13.*", "invalid bootstrap marker"},
      {R"(["complete","13.*"])", "13.*", "invalid bootstrap marker"},
      {"not json", "13.*", "invalid bootstrap marker"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.marker);
    // The same project serves all cases, since each write replaces the marker and a refusal leaves
    // the project as it was.
    p_.Write(".quarnel/team/bootstrap.json", c.marker);
    commands_.clear();
    tools::Result r = Run(c.version);
    EXPECT_TRUE(r.is_error);
    EXPECT_EQ(TextOf(r), c.want);
    EXPECT_TRUE(commands_.empty());
    // No skeleton may appear after a refusal, which also keeps the next case independent.
    EXPECT_FALSE(Exists("composer.json"));
  }
}

// The marker column tells how far each run got: none when composer fails or its output is
// incomplete, "copying" when the copy itself is stopped by a folder named README.md or a link
// leading out of the project.
TEST_F(BootstrapTest, FailuresLeaveNoScaffold) {
  struct Case {
    std::string_view composer;
    std::function<void(TempProject&)> setup;
    std::string_view want;    // the result's text, or its start
    std::string_view marker;  // the marker afterwards, "" for none
  } cases[] = {
      {"fail", nullptr, "composer: could not reach packagist", ""},
      {"partial", nullptr,
       "Composer did not produce a complete Laravel skeleton (composer.json, artisan, "
       "bootstrap/app.php)",
       ""},
      {"full", [](TempProject& p) { p.Mkdir("README.md"); },
       "bootstrap destination README.md is not a regular file",
       R"({"status":"copying","version":"13.*"})"},
      {"full", [](TempProject& p) { p.Link("app", "/tmp"); }, "symlink escapes workspace",
       R"({"status":"copying","version":"13.*"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    TempProject p;
    p.Mkdir(".quarnel/team");
    // An empty std::function tests false, so cases with nullptr need no preparation.
    if (c.setup) c.setup(p);
    // Chooses how the fake composer behaves, and so has to come before the run.
    toolchain_.SetComposer(c.composer);
    std::shared_ptr<Store> store = OpenTestStore(p.root());
    tools::Result r =
        runBootstrap(platform::Context::Background(), *store, "13.*", CommandIn(store->Root()));
    EXPECT_TRUE(r.is_error);
    // Only the start is compared, since a message may go on with details such as a path.
    EXPECT_TRUE(TextOf(r).starts_with(c.want)) << TextOf(r);
    std::vector<std::string> left;
    platform::Result<std::vector<std::string>> names = platform::ListDir(p.Path(".quarnel/team"));
    for (const std::string& n : *names) {
      if (n.starts_with("scaffold-")) left.push_back(n);
    }
    EXPECT_TRUE(left.empty());
    platform::Result<std::string> marker =
        platform::ReadFile(p.Path(".quarnel/team/bootstrap.json"));
    // A marker that cannot be read counts as "", the table's value for none.
    EXPECT_EQ(marker.ok() ? *marker : "", c.marker);
  }
}

TEST_F(BootstrapTest, CommandFailureIsTheResult) {
  // Stands in for a command path that refuses: nothing runs, and its text must reach the caller
  // unchanged.
  BootstrapCommand denied = [](const platform::Context&, const std::string&) {
    return tools::Error("verification denied: not now");
  };
  tools::Result r = runBootstrap(platform::Context::Background(), *store_, "13.*", denied);
  EXPECT_TRUE(r.is_error);
  EXPECT_EQ(TextOf(r), "verification denied: not now");
  // With no marker written, a later attempt starts as if this one had not happened.
  EXPECT_FALSE(Exists(".quarnel/team/bootstrap.json"));
}

// Each required path must be a regular file after links are followed, and must stay inside the
// folder. A folder named artisan therefore fails, a link to real-artisan passes, and a link to a
// file elsewhere fails.
TEST(SkeletonReadyTest, Cases) {
  struct Case {
    std::string_view name;
    std::function<void(TempProject&)> setup;
    bool ready;
  } cases[] = {
      {"all three",
       [](TempProject& p) {
         p.Write("composer.json", "{}");
         p.Write("artisan", "");
         p.Write("bootstrap/app.php", "");
       },
       true},
      {"no artisan",
       [](TempProject& p) {
         p.Write("composer.json", "{}");
         p.Write("bootstrap/app.php", "");
       },
       false},
      {"artisan a folder",
       [](TempProject& p) {
         p.Write("composer.json", "{}");
         p.Mkdir("artisan");
         p.Write("bootstrap/app.php", "");
       },
       false},
      {"a link inside",
       [](TempProject& p) {
         p.Write("composer.json", "{}");
         p.Write("real-artisan", "");
         p.Link("artisan", "real-artisan");
         p.Write("bootstrap/app.php", "");
       },
       true},
      {"a link leaving",
       [](TempProject& p) {
         p.Write("composer.json", "{}");
         // The target lies outside the project, so the answer is false whether or not that file
         // exists on the machine.
         p.Link("artisan", "/etc/hostname");
         p.Write("bootstrap/app.php", "");
       },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempProject p;
    c.setup(p);
    EXPECT_EQ(skeletonReady(p.root()), c.ready);
  }
}

// Input lengths from 0 to 6 cover each remainder of three twice. The last row has bytes above
// 0x7f, which would expose sign extension, and uses both "+/" end digits' neighbour range:
// 0xfffefd gives 63, 63, 59, 61, or "//79".
TEST(StandardBase64Test, Vectors) {
  struct Case {
    std::string_view in, out;
  } cases[] = {{"", ""},
               {"f", "Zg=="},
               {"fo", "Zm8="},
               {"foo", "Zm9v"},
               {"foob", "Zm9vYg=="},
               {"fooba", "Zm9vYmE="},
               {"foobar", "Zm9vYmFy"},
               {std::string_view("\xff\xfe\xfd\x00\x3e\x3f", 6), "//79AD4/"}};
  // The expected text labels a failure, because the input may hold unprintable bytes.
  for (const Case& c : cases) EXPECT_EQ(StandardBase64(c.in), c.out) << c.out;
}

TEST(EnvWithKeyTest, ReplacesOnlyKeyLines) {
  const std::string key(32, '\0');
  // Uses the encoder under test, so this test checks only which lines are replaced; the encoding
  // has its own vectors above.
  const std::string b64 = "base64:" + StandardBase64(key);
  struct Case {
    std::string_view example, want;
  } cases[] = {
      {"APP_KEY=\n", "APP_KEY=b64\n"},
      {"A=1\nAPP_KEY=old\nB=2", "A=1\nAPP_KEY=b64\nB=2"},
      {"APP_KEY=x\nAPP_KEY=y\n", "APP_KEY=b64\nAPP_KEY=b64\n"},
      {" APP_KEY=x\nMY_APP_KEY=y\n", " APP_KEY=x\nMY_APP_KEY=y\n"},
      {"NOKEY=1\n", "NOKEY=1\n"},
  };
  for (const Case& c : cases) {
    std::string want(c.want);
    // Puts the real encoded key where the table says "b64", searching again from the start until
    // none is left, so rows with two key lines work.
    for (size_t at; (at = want.find("b64")) != std::string::npos;) want.replace(at, 3, b64);
    EXPECT_EQ(envWithKey(c.example, key), want) << c.example;
  }
}

}  // namespace
}  // namespace devuvovidu
