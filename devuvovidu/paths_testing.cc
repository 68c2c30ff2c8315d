#include "devuvovidu/paths_testing.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>

#include "platform/files.h"
#include "platform/visible_dir_testing.h"

namespace devuvovidu {

TempProject::TempProject(bool visible) {
  platform::Result<std::string> dir = visible ? platform::MakeVisibleTestDir("varnoc-team-")
                                              : platform::MakeTempDir("varnoc-team-");
  if (!dir.ok()) {
    ADD_FAILURE() << dir.error().text();
    return;
  }
  char resolved[PATH_MAX];
  base_ = ::realpath(dir->c_str(), resolved) != nullptr ? std::string(resolved) : *dir;
  root_ = base_;
  if (visible) {
    root_ = base_ + "/project";
    if (!platform::MakeDirs(root_, 0755).ok()) ADD_FAILURE() << "cannot make " << root_;
  }
}

TempProject::~TempProject() {
  if (!base_.empty()) (void)platform::RemoveAll(base_);
}

std::string TempProject::Path(std::string_view rel) const { return platform::JoinPath(root_, rel); }

void TempProject::Write(std::string_view rel, std::string_view content) const {
  std::string path = Path(rel);
  ASSERT_TRUE(platform::MakeDirs(platform::DirName(path), 0755).ok());
  ASSERT_TRUE(platform::WriteFile(path, content, 0644).ok()) << path;
}

void TempProject::Mkdir(std::string_view rel) const {
  ASSERT_TRUE(platform::MakeDirs(Path(rel), 0755).ok());
}

void TempProject::Link(std::string_view rel, std::string_view target) const {
  std::string path = Path(rel);
  ASSERT_TRUE(platform::MakeDirs(platform::DirName(path), 0755).ok());
  ASSERT_EQ(::symlink(std::string(target).c_str(), path.c_str()), 0) << path;
}

}  // namespace devuvovidu
