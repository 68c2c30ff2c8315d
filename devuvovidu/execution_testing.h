// Fixtures for the build-workspace tests: a store over a temporary project,
// a fake home whose git configuration would break every command, and small
// git helpers.
#ifndef VARNOC_DEVUVOVIDU_EXECUTION_TESTING_H_
#define VARNOC_DEVUVOVIDU_EXECUTION_TESTING_H_

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "devuvovidu/store.h"

namespace devuvovidu {

// The Store of `root` (which must exist), with the tests' approval key.
std::shared_ptr<Store> OpenTestStore(const std::string& root, StoreOptions options = {});

// While alive, HOME and XDG_CONFIG_HOME name a temporary folder whose git
// configuration is not valid, so that any git command that read it would
// fail.
class BrokenGitHome {
 public:
  BrokenGitHome();
  ~BrokenGitHome();
  BrokenGitHome(const BrokenGitHome&) = delete;
  BrokenGitHome& operator=(const BrokenGitHome&) = delete;

 private:
  std::string dir_;
  std::string old_home_, old_xdg_;
  bool had_home_ = false, had_xdg_ = false;
};

// Runs the system's git plainly in `dir` (for checks of what the team's git
// did); aborts the test on failure. The trimmed output.
std::string PlainGit(const std::string& dir, const std::vector<std::string>& args);

// `args` after the options that give a commit of PlainGit an author.
std::vector<std::string> WithCommitter(std::vector<std::string> args);

// Sets a file's permission bits.
void Chmod(const std::string& path, unsigned mode);
// A file's permission bits.
unsigned ModeOf(const std::string& path);

}  // namespace devuvovidu

#endif  // VARNOC_DEVUVOVIDU_EXECUTION_TESTING_H_
