// RepoSearch: where below a folder git would find a repository, found again
// after each command at a cost that grows with what the command changed.
//
//   RepoSearch search(root, /*root_own=*/true, skipped, /*watch=*/true);
//   RepoSearch::Found found = search.Find(/*bounded=*/true);  // reads all
//   ... a command runs ...
//   found = search.Find(true);  // reads only the folders that changed
//
// What git takes for a repository, and so what the search finds:
//   - a folder that holds a `.git` of any kind (a folder, a gitfile, a link
//     to either: git follows the link);
//   - a folder that is a git folder itself, which git takes for a
//     repository when it runs inside it: `HEAD` and both `objects` and
//     `refs`, or `HEAD` and a `commondir` (which names where `objects` and
//     `refs` lie). Git asks only that `HEAD` reads as a ref and that
//     `objects` and `refs` pass access(X_OK): links and executable files
//     pass. The search takes the names alone (a `HEAD` that is a folder
//     aside), more than git takes: content and modes change without the
//     folder changing, and a folder the search could not be sure about is
//     one it reports.
// It never follows a link to a folder (git's own walk goes up, not down)
// and does not enter a git folder's `objects` or a folder of `skipped`.
//
// The first Find reads every folder. With `watch`, each folder read is
// watched (inotify) from before it is read, and a later Find reads again
// only the folders where an entry was made, removed or renamed since, and
// what is new below them. A folder that could not be watched (the watches
// ran out) is read again when its own times or inode changed; when the
// kernel dropped events, every folder is read again.
//
// Each Find stops at a bound on the folder entries it reads (none when
// `bounded` is false); what it did not reach is read first by the next,
// and `complete` is false until one ends within the bound.
//
// A search kept between watches (SharedRepoSearch) makes a turn's start
// cost what changed since the last turn, not the project's size.
//
// Threads: Find may be called from several threads at once.
#ifndef VARNOC_INTERNAL_BOUNDARY_REPO_SEARCH_H_
#define VARNOC_INTERNAL_BOUNDARY_REPO_SEARCH_H_

#include <sys/types.h>

#include <cstddef>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

namespace boundary {

class RepoSearch {
 public:
  // `root` absolute, without links. `root_own`: root/.git is the root's
  // own and not reported. `skipped`: absolute folders not entered.
  RepoSearch(std::string root, bool root_own, std::vector<std::string> skipped, bool watch);
  ~RepoSearch();
  RepoSearch(const RepoSearch&) = delete;
  RepoSearch& operator=(const RepoSearch&) = delete;

  struct Found {
    std::vector<std::string> dot_git;     // folders that hold a `.git`
    std::vector<std::string> git_folder;  // folders that are git folders themselves
    bool complete = true;                 // the search ended within its bound
  };
  Found Find(bool bounded);

  // How many folders the last Find read, for tests and benchmarks.
  size_t last_read() const { return last_read_; }
  // Whether the folders are watched (false: inotify could not be used).
  bool watching() const { return inotify_ >= 0; }

 private:
  struct Folder {
    std::vector<std::string> subfolders;  // names
    bool dot_git = false;
    bool git_folder = false;
    dev_t dev = 0;  // which folder it is
    ino_t ino = 0;
    int wd = -1;            // its watch; -1 when it has none
    std::string signature;  // of the folder itself, when it has no watch
  };
  struct Listing {
    enum Outcome { kRead, kGone, kGoneRetry, kRetry } outcome = kRead;
    Folder folder;
    size_t entries = 0;
  };
  // The folders whose entries may have changed since the last Find.
  std::set<std::string> Changed();
  Listing List(const std::string& path, size_t limit) const;
  void Take(const std::string& path, Listing listing, std::vector<std::string>* fresh);
  void Read(const std::string& path, size_t bound, size_t* entries,
            std::vector<std::string>* fresh);
  void ReadAll(size_t bound, size_t* entries);
  void Drop(const std::string& path, int keep_wd);
  void Note(const std::string& path, const Folder& folder);
  bool Skipped(const std::string& path) const;

  std::mutex mu_;
  const std::string root_;
  const bool root_own_;
  const std::vector<std::string> skipped_;
  int inotify_ = -1;
  bool started_ = false;
  bool complete_ = true;
  size_t last_read_ = 0;
  std::unordered_map<std::string, Folder> folders_;  // by path
  std::unordered_map<int, std::string> watched_;     // watch -> path
  std::set<std::string> unwatched_;                  // read, with no watch
  std::set<std::string> unread_;                     // listed, not yet read
  std::set<std::string> repos_;                      // folders with a `.git` or that are one
};

// The search of `root` that every watch of it in this process shares (its
// answer is the whole of what it found, whoever asks); the last few are
// kept a while after their last watch went, for the next turn's.
std::shared_ptr<RepoSearch> SharedRepoSearch(const std::string& root, bool root_own,
                                             const std::vector<std::string>& skipped);

// The number of folder entries one bounded Find reads before it stops (a
// folder not read again counts for nothing).
size_t RepoSearchBound();

// Sets that number; 0 restores the default. For tests.
void SetNestedRepoSearchBoundForTesting(size_t entries);

}  // namespace boundary

#endif  // VARNOC_INTERNAL_BOUNDARY_REPO_SEARCH_H_
