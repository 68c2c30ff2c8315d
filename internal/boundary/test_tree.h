// A temporary folder tree for the package's tests.
#ifndef VARNOC_INTERNAL_BOUNDARY_TEST_TREE_H_
#define VARNOC_INTERNAL_BOUNDARY_TEST_TREE_H_

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <string_view>

#include "platform/files.h"
#include "platform/visible_dir_testing.h"

namespace boundary {

class TestTree {
 public:
  // Below the temporary folder, or with `visible` where a confined command
  // could reach it unconfined (platform/visible_dir_testing.h).
  explicit TestTree(bool visible = false) {
    auto dir = visible ? platform::MakeVisibleTestDir("varnoc-boundary-test-")
                       : platform::MakeTempDir("boundary-test-");
    EXPECT_TRUE(dir.ok()) << dir.error().text();
    // The root's own path may hold links (TMPDIR); work below its real form.
    char* real = ::realpath(dir->c_str(), nullptr);
    path_ = real;
    ::free(real);
  }
  ~TestTree() { (void)platform::RemoveAll(path_); }

  const std::string& path() const { return path_; }
  std::string At(std::string_view rel) const { return platform::JoinPath(path_, rel); }

  // Writes a file, creating its folders.
  void Write(std::string_view rel, std::string_view content) const {
    std::string p = At(rel);
    ASSERT_TRUE(platform::MakeDirs(platform::DirName(p), 0755).ok());
    ASSERT_TRUE(platform::WriteFile(p, content, 0644).ok());
  }
  void Dir(std::string_view rel) const { ASSERT_TRUE(platform::MakeDirs(At(rel), 0755).ok()); }
  // Makes `rel` a link holding `target` as written.
  void Link(std::string_view rel, std::string_view target) const {
    ASSERT_EQ(::symlink(std::string(target).c_str(), At(rel).c_str()), 0) << rel;
  }
  std::string Read(std::string_view rel) const {
    auto r = platform::ReadFile(At(rel));
    return r.ok() ? *r : "<missing>";
  }

 private:
  std::string path_;
};

}  // namespace boundary

#endif  // VARNOC_INTERNAL_BOUNDARY_TEST_TREE_H_
