/*
 * Prepares the surroundings of tests that run git and looks at the results. A BrokenGitHome swaps
 * two process-wide environment variables for its lifetime, while PlainGit hands git an environment
 * list of its own, so its checks work under a broken home too. Failed setup is recorded with gtest
 * and control returns to the caller, which then holds a null store or an empty string.
 */
#include "devuvovidu/execution_testing.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>

#include "devuvovidu/git.h"
#include "devuvovidu/team_testing.h"
#include "platform/files.h"
#include "platform/process.h"
#include "platform/text.h"

namespace devuvovidu {

std::shared_ptr<Store> OpenTestStore(const std::string& root, StoreOptions options) {
  auto store = NewStore(root, TestApprovalKey(), std::move(options));
  if (!store.ok()) {
    ADD_FAILURE() << store.error().text();
    return nullptr;
  }
  return *store;
}

BrokenGitHome::BrokenGitHome() {
  auto dir = platform::MakeTempDir("varnoc-home-");
  if (!dir.ok()) {
    ADD_FAILURE() << dir.error().text();
    return;
  }
  dir_ = *dir;
  const std::string broken = "[user\n  this is not git configuration\n";
  EXPECT_TRUE(platform::WriteFile(dir_ + "/.gitconfig", broken, 0644).ok());
  EXPECT_TRUE(platform::MakeDirs(dir_ + "/xdg/git", 0755).ok());
  EXPECT_TRUE(platform::WriteFile(dir_ + "/xdg/git/config", broken, 0644).ok());
  // The values are copied before setenv, which may invalidate what getenv returned. The flags tell
  // an unset variable from an empty one, so the destructor can unset it again.
  if (const char* h = std::getenv("HOME")) {
    had_home_ = true;
    old_home_ = h;
  }
  if (const char* x = std::getenv("XDG_CONFIG_HOME")) {
    had_xdg_ = true;
    old_xdg_ = x;
  }
  ::setenv("HOME", dir_.c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (dir_ + "/xdg").c_str(), 1);
}

BrokenGitHome::~BrokenGitHome() {
  if (had_home_) {
    ::setenv("HOME", old_home_.c_str(), 1);
  } else {
    ::unsetenv("HOME");
  }
  if (had_xdg_) {
    ::setenv("XDG_CONFIG_HOME", old_xdg_.c_str(), 1);
  } else {
    ::unsetenv("XDG_CONFIG_HOME");
  }
  if (!dir_.empty()) (void)platform::RemoveAll(dir_);
}

std::string PlainGit(const std::string& dir, const std::vector<std::string>& args) {
  platform::ProcessSpec spec;
  spec.program = FindOnPath("git", platform::CurrentEnvironment());
  spec.args = {"-C", dir};
  spec.args.insert(spec.args.end(), args.begin(), args.end());
  // With global and system configuration switched off, git has no configured identity here; a
  // commit needs the options of WithCommitter.
  spec.env = {"PATH=/usr/bin:/bin", "HOME=/nonexistent", "GIT_CONFIG_NOSYSTEM=1",
              "GIT_CONFIG_GLOBAL=/dev/null"};
  auto run = platform::RunProcess(platform::Context(), spec);
  if (!run.ok() || run->exit_code != 0) {
    ADD_FAILURE() << "git " << platform::Join(args, " ") << ": "
                  << (run.ok() ? run->output : run.error().text());
    return "";
  }
  return std::string(platform::TrimSpace(run->output));
}

std::vector<std::string> WithCommitter(std::vector<std::string> args) {
  // -c belongs to git itself and must precede the subcommand: {"commit"} becomes -c user.name=...
  // -c user.email=... commit.
  args.insert(args.begin(), {"-c", "user.name=Someone", "-c", "user.email=someone@example.com"});
  return args;
}

void Chmod(const std::string& path, unsigned mode) {
  ASSERT_EQ(::chmod(path.c_str(), mode), 0) << path;
}

unsigned ModeOf(const std::string& path) {
  struct stat st;
  // lstat reports a link's own mode, not its target's; 0 also stands for a path that cannot be
  // examined.
  if (::lstat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 0777;
}

}  // namespace devuvovidu
