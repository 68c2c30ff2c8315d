// What a sandbox binds from the project is what the boundary opened when it
// was made: a folder swapped for a link afterwards (by a command of another
// conversation on the same project) never has the next sandbox bind what
// the link leads to. Both modes.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "internal/boundary/confinement.h"
#include "internal/boundary/test_tree.h"
#include "platform/confine.h"
#include "platform/files.h"
#include "platform/process.h"

namespace boundary {
namespace {

int BindShell(const std::string& dir, const std::string& command) {
  const std::string line = "cd '" + dir + "' && { " + command + "; } >/dev/null 2>&1";
  return std::system(line.c_str());
}

// Bit: the socket filter in place of the Landlock scopes.
class BindSourcesTest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    if (!CommandsConfinable()) {
      GTEST_SKIP() << "commands cannot be confined here: "
                   << platform::ConfinementSupport().summary;
    }
    platform::ForceSocketFilter(GetParam());
    root_ = tree_.At("project");
    tree_.Write("project/app.txt", "app\n");
    // The person's repository nested in the project, and a repository of the
    // person's elsewhere (a home kept in git) shaped alike.
    ASSERT_EQ(BindShell(root_, "git init -q lib && git init -q '" + tree_.At("home") + "'"), 0);
  }
  void TearDown() override { platform::ForceSocketFilter(false); }

  // What another conversation's command does: the nested repository moved
  // aside and a link to the person's home in its place.
  void Swap() const { ASSERT_EQ(BindShell(root_, "mv lib lib-old && ln -s ../home lib"), 0); }

  platform::ProcessSpec Write() const {
    platform::ProcessSpec spec;
    spec.program = "/bin/sh";
    spec.args = {"-c", "echo planted > lib/.git/description"};
    spec.dir = root_;
    spec.env = {"PATH=/usr/bin:/bin"};
    return spec;
  }

  std::string Planted() const { return tree_.Read("home/.git/description"); }

  TestTree tree_{/*visible=*/true};
  std::string root_;
};

TEST_P(BindSourcesTest, ALinkSwappedInAfterTheBoundaryWasMadeIsNotWhatItBinds) {
  // The control: the nested git folder bound by its path after the swap.
  {
    TestTree tmp;
    platform::ConfineSpec by_path;
    by_path.tmp = tmp.path();
    Swap();
    by_path.mounts = {{platform::ConfineMount::Kind::kWritable, root_},
                      {platform::ConfineMount::Kind::kWritable, root_ + "/lib/.git"}};
    platform::Result<platform::ProcessOutcome> ran =
        platform::RunConfined(platform::Context::Background(), Write(), by_path);
    ASSERT_TRUE(ran.ok()) << ran.error().text();
    EXPECT_EQ(Planted(), "planted\n") << ran->output;
    ASSERT_EQ(BindShell(root_, "rm lib && mv lib-old lib && git -C '" + tree_.At("home") +
                                   "' init -q --template= && echo person > '" +
                                   tree_.At("home/.git/description") + "'"),
              0);
  }

  Confinement::Options options;
  options.root = root_;
  // No sandbox started ahead: the command's own starts after the swap.
  options.registries = Confinement::Options::Registries::kWhenReached;
  platform::Result<std::shared_ptr<Confinement>> confinement = Confinement::New(options);
  ASSERT_TRUE(confinement.ok()) << confinement.error().text();
  // The boundary is made once it is prepared; the swap comes after.
  (*confinement)->WaitForPreparationForTesting();
  Swap();
  platform::Result<platform::ProcessOutcome> ran =
      (*confinement)->Run(platform::Context::Background(), Write());
  EXPECT_EQ(Planted(), "person\n");
  if (ran.ok()) {
    // What the command wrote went to the folder the boundary had opened.
    EXPECT_EQ(tree_.Read("project/lib-old/.git/description"), "planted\n") << ran->output;
  } else {
    // Or the link leads where the sandbox shows nothing (the folders around
    // the project are hidden), and the sandbox does not start at all.
    EXPECT_THAT(ran.error().text(), ::testing::HasSubstr("lib/.git"));
  }
  // Bound by its path, the same folder would be the person's.
  bool by_descriptor = false;
  for (const std::string& arg : platform::ConfinedArguments(Write(), (*confinement)->spec())) {
    by_descriptor = by_descriptor || arg == "--bind-fd";
  }
  EXPECT_TRUE(by_descriptor);
}

INSTANTIATE_TEST_SUITE_P(Modes, BindSourcesTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? "SocketFilter" : "Landlock";
                         });

}  // namespace
}  // namespace boundary
