// Searching one file for grep: opening it safely and finding its hits.
#ifndef VARNOC_INTERNAL_TOOLS_FILE_SEARCH_H_
#define VARNOC_INTERNAL_TOOLS_FILE_SEARCH_H_

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "internal/tools/line_matcher.h"
#include "internal/tools/walk.h"
#include "internal/tools/workspace.h"

namespace tools {

// Opens for reading the entry `e` listed in the folder open as `dir_fd`
// (whose absolute path is `dir_abs`); -1 when it is not a regular file to
// search. The entry is opened relative to `dir_fd`: one listed as a file is
// opened without following a link, so an entry swapped for a link after the
// listing is not read; one listed as a link is followed only when the file it
// leads to, as opened, lies inside the workspace root.
int OpenListedEntry(int dir_fd, const std::string& dir_abs, const FolderEntry& e,
                    const Workspace& ws);

// Searches open files, one after the other, on one thread. The read buffer
// is kept from file to file and only the part a file needs is touched.
class FileSearcher {
 public:
  explicit FileSearcher(const LineMatcher& matcher) : matcher_(matcher) {}
  FileSearcher(const FileSearcher&) = delete;
  FileSearcher& operator=(const FileSearcher&) = delete;

  // Appends to `out` the hits "%s:%d:%s" of the file open as `fd`, shown as
  // `shown`, at most `limit` of them. A file with a zero byte among its first
  // 8000 bytes, or one that cannot be read, gives none.
  void Search(int fd, const std::string& shown, size_t limit, std::vector<std::string>* out);

 private:
  bool Fill(int fd, size_t keep, size_t* have, bool* eof);
  void Grow(size_t size, size_t keep);

  const LineMatcher& matcher_;
  std::unique_ptr<char[]> buf_;  // not zero-filled: pages are touched as read
  size_t size_ = 0;
};

}  // namespace tools

#endif  // VARNOC_INTERNAL_TOOLS_FILE_SEARCH_H_
