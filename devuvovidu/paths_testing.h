// A temporary project folder for the package's tests, with its links
// resolved, removed at the end of the test.
#ifndef VARNOC_DEVUVOVIDU_PATHS_TESTING_H_
#define VARNOC_DEVUVOVIDU_PATHS_TESTING_H_

#include <string>
#include <string_view>

namespace devuvovidu {

class TempProject {
 public:
  // Below the temporary folder; with `visible`, as "project" in a new
  // folder where a confined command could reach it unconfined
  // (platform/visible_dir_testing.h), removed with it.
  explicit TempProject(bool visible = false);
  ~TempProject();
  TempProject(const TempProject&) = delete;
  TempProject& operator=(const TempProject&) = delete;

  const std::string& root() const { return root_; }
  // root() joined with `rel`.
  std::string Path(std::string_view rel) const;
  // Writes a file (parents created).
  void Write(std::string_view rel, std::string_view content) const;
  void Mkdir(std::string_view rel) const;
  // A symbolic link at `rel` pointing to `target` as given.
  void Link(std::string_view rel, std::string_view target) const;

 private:
  std::string root_;
  std::string base_;  // what is removed at the end
};

}  // namespace devuvovidu

#endif  // VARNOC_DEVUVOVIDU_PATHS_TESTING_H_
