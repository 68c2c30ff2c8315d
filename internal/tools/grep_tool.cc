#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>

#include "internal/tools/args.h"
#include "internal/tools/bound.h"
#include "internal/tools/line_matcher.h"
#include "internal/tools/schema.h"
#include "internal/tools/search_tools.h"
#include "internal/tools/walk.h"
#include "platform/files.h"
#include "platform/text.h"

namespace tools {

namespace {

// A file with a zero byte among its first bytes is not text.
constexpr size_t kBinaryProbe = 8000;
// Files are read in pieces of at least this size.
constexpr size_t kReadSize = 1 << 20;
// Files of one folder are searched in batches of this many per task.
constexpr size_t kFilesPerTask = 32;

struct SearchedFile {
  std::atomic<bool> done{false};
  std::vector<std::string> hits;
};

struct WalkedFolder;

struct WalkedEntry {
  FolderEntry entry;
  std::unique_ptr<WalkedFolder> folder;  // for folders
  std::unique_ptr<SearchedFile> file;    // for everything else
};

struct WalkedFolder {
  std::string abs;    // absolute path
  std::string shown;  // display path; "" for the root
  std::atomic<bool> listed{false};
  std::vector<WalkedEntry> entries;  // in name order
};

// Searches one file; hits go to `out`, at most `limit` of them.
class FileSearcher {
 public:
  FileSearcher(const LineMatcher& matcher, const Workspace& ws) : matcher_(matcher), ws_(ws) {}

  // Searches the entry `e` of the folder open as `dir_fd`, whose path is
  // `dir_abs` and display path `dir_shown` ("" for the root).
  void Search(int dir_fd, const std::string& dir_abs, const std::string& dir_shown,
              const FolderEntry& e, size_t limit, std::vector<std::string>* out) {
    int fd = -1;
    if (e.kind == EntryKind::kLink) {
      // A link is searched only when it leads to a place inside the root.
      std::string abs = dir_abs.empty() ? e.name : dir_abs + "/" + e.name;
      char* real = ::realpath(abs.c_str(), nullptr);
      if (real == nullptr) return;
      if (ws_.Contains(real)) fd = ::open(real, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
      std::free(real);
    } else {
      fd = ::openat(dir_fd, e.name.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    }
    if (fd < 0) return;
    if (e.kind != EntryKind::kFile) {
      // FIFOs, devices and links to them are not files to read.
      struct stat st;
      if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return;
      }
    }
    shown_ = dir_shown.empty() ? e.name : dir_shown + "/" + e.name;
    SearchOpen(fd, limit, out);
    ::close(fd);
  }

 private:
  // Reads into buf_ after `keep` bytes until it is full or the file ends.
  bool Fill(int fd, size_t keep, size_t* have, bool* eof) {
    *have = keep;
    while (*have < buf_.size()) {
      ssize_t n = ::read(fd, buf_.data() + *have, buf_.size() - *have);
      if (n < 0) {
        if (errno == EINTR) continue;
        return false;
      }
      if (n == 0) {
        *eof = true;
        break;
      }
      *have += static_cast<size_t>(n);
      // A short read of a regular file means its end; a file that grows
      // meanwhile is read as it was.
      if (*have < buf_.size()) {
        *eof = true;
        break;
      }
    }
    return true;
  }

  void SearchOpen(int fd, size_t limit, std::vector<std::string>* out) {
    if (buf_.size() < kReadSize) buf_.resize(kReadSize);
    size_t have = 0;
    bool eof = false;
    if (!Fill(fd, 0, &have, &eof)) return;
    if (std::memchr(buf_.data(), 0, std::min(have, kBinaryProbe)) != nullptr) return;

    std::vector<std::string> hits;
    int64_t line = 1;
    auto on_line = [&](int64_t number, std::string_view text) {
      std::string hit;
      hit.reserve(shown_.size() + text.size() + 24);
      hit += shown_;
      hit += ':';
      hit += std::to_string(number);
      hit += ':';
      hit += text;
      hits.push_back(std::move(hit));
      return hits.size() < limit;
    };
    for (;;) {
      std::string_view data(buf_.data(), have);
      if (eof) {
        matcher_.Scan(data, true, line, on_line);
        break;
      }
      size_t complete = data.rfind('\n');
      if (complete == std::string_view::npos) {
        buf_.resize(buf_.size() * 2);  // one line longer than the buffer
        if (!Fill(fd, have, &have, &eof)) return;
        continue;
      }
      int64_t lines = matcher_.Scan(data.substr(0, complete + 1), false, line, on_line);
      if (lines < 0) break;
      line += lines;
      size_t rest = have - complete - 1;
      std::memmove(buf_.data(), buf_.data() + complete + 1, rest);
      if (!Fill(fd, rest, &have, &eof)) return;
    }
    *out = std::move(hits);
  }

  const LineMatcher& matcher_;
  const Workspace& ws_;
  std::vector<char> buf_;
  std::string shown_;  // display path of the file being searched
};

// One grep over a folder tree. Workers list folders and search files in
// parallel; the calling thread takes the results in walk order (each
// folder's entries by name, depth first) and stops everything once it holds
// the hits it needs.
class GrepWalk {
 public:
  GrepWalk(const platform::Context& ctx, const LineMatcher& matcher, const Workspace& ws)
      : matcher_(matcher), ws_(ws), pool_(ctx, TaskPool::DefaultThreads()) {}

  std::vector<std::string> Run(const std::string& start, const std::string& shown) {
    root_.abs = start;
    root_.shown = shown;
    pool_.Push([this] { List(&root_); });
    std::vector<std::string> hits;
    Collect(&hits);
    pool_.Stop();
    pool_.Wait();
    return hits;
  }

 private:
  void List(WalkedFolder* folder) {
    std::vector<FolderEntry> entries;
    ListFolder(AT_FDCWD, folder->abs, &entries);
    SortEntries(&entries);
    folder->entries.reserve(entries.size());
    for (FolderEntry& e : entries) {
      WalkedEntry w;
      if (e.kind == EntryKind::kFolder) {
        w.folder = std::make_unique<WalkedFolder>();
        w.folder->abs = folder->abs + "/" + e.name;
        w.folder->shown = folder->shown.empty() ? e.name : folder->shown + "/" + e.name;
      } else {
        w.file = std::make_unique<SearchedFile>();
      }
      w.entry = std::move(e);
      folder->entries.push_back(std::move(w));
    }
    // Tasks are taken last pushed first: push in reverse so the walk goes
    // roughly in the order the results are collected.
    std::vector<std::function<void()>> tasks;
    size_t i = folder->entries.size();
    while (i > 0) {
      if (folder->entries[i - 1].folder != nullptr) {
        WalkedFolder* sub = folder->entries[i - 1].folder.get();
        tasks.push_back([this, sub] { List(sub); });
        --i;
        continue;
      }
      size_t end = i;
      size_t begin = end;
      while (begin > 0 && folder->entries[begin - 1].file != nullptr &&
             end - begin < kFilesPerTask) {
        --begin;
      }
      tasks.push_back([this, folder, begin, end] { SearchFiles(folder, begin, end); });
      i = begin;
    }
    folder->listed.store(true, std::memory_order_release);
    pool_.Notify();
    pool_.PushAll(std::move(tasks));
  }

  void SearchFiles(WalkedFolder* folder, size_t begin, size_t end) {
    std::unique_ptr<FileSearcher> searcher = TakeSearcher();
    int dir_fd = ::open(folder->abs.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    for (size_t i = begin; i < end; ++i) {
      WalkedEntry& e = folder->entries[i];
      if (!pool_.stopped() && dir_fd >= 0) {
        searcher->Search(dir_fd, folder->abs, folder->shown, e.entry, kMaxGrepHits, &e.file->hits);
      }
      e.file->done.store(true, std::memory_order_release);
    }
    if (dir_fd >= 0) ::close(dir_fd);
    GiveBack(std::move(searcher));
    pool_.Notify();
  }

  // Searchers keep their read buffers, so each worker reuses one.
  std::unique_ptr<FileSearcher> TakeSearcher() {
    std::lock_guard lock(searchers_mu_);
    if (searchers_.empty()) return std::make_unique<FileSearcher>(matcher_, ws_);
    std::unique_ptr<FileSearcher> s = std::move(searchers_.back());
    searchers_.pop_back();
    return s;
  }
  void GiveBack(std::unique_ptr<FileSearcher> s) {
    std::lock_guard lock(searchers_mu_);
    searchers_.push_back(std::move(s));
  }

  // Takes the results in walk order until enough hits are held, the walk
  // ends, or the pool stops (cancellation).
  void Collect(std::vector<std::string>* hits) {
    struct Cursor {
      WalkedFolder* folder;
      size_t next;
    };
    std::vector<Cursor> stack{{&root_, 0}};
    while (!stack.empty()) {
      Cursor& top = stack.back();
      if (!top.folder->listed.load(std::memory_order_acquire)) {
        WalkedFolder* f = top.folder;
        pool_.WaitFor([f] { return f->listed.load(std::memory_order_acquire); });
        if (!f->listed.load(std::memory_order_acquire)) return;  // stopped
      }
      if (top.next == top.folder->entries.size()) {
        stack.pop_back();
        continue;
      }
      WalkedEntry& e = top.folder->entries[top.next++];
      if (e.folder != nullptr) {
        stack.push_back({e.folder.get(), 0});
        continue;
      }
      SearchedFile* file = e.file.get();
      if (!file->done.load(std::memory_order_acquire)) {
        pool_.WaitFor([file] { return file->done.load(std::memory_order_acquire); });
        if (!file->done.load(std::memory_order_acquire)) return;  // stopped
      }
      for (std::string& h : file->hits) {
        hits->push_back(std::move(h));
        if (hits->size() >= static_cast<size_t>(kMaxGrepHits)) return;
      }
      std::vector<std::string>().swap(file->hits);
    }
  }

  const LineMatcher& matcher_;
  const Workspace& ws_;
  WalkedFolder root_;
  std::mutex searchers_mu_;
  std::vector<std::unique_ptr<FileSearcher>> searchers_;
  TaskPool pool_;  // last: its threads stop before the tree goes away
};

}  // namespace

Definition GrepTool::GetDefinition() const {
  return Definition{
      "grep",
      "Search file contents with a regular expression. Returns path:line:text for each match, up "
      "to a bounded number of hits.",
      ObjectSchema({{"pattern", "string", "Regular expression to search for.", true},
                    {"path", "string", "Optional subdirectory or file to search."},
                    {"ignore_case", "boolean", "Match case-insensitively."}}),
      false, true};
}

platform::Result<Result> GrepTool::Execute(const platform::Context& ctx,
                                           std::string_view arguments) {
  std::string pattern, path;
  bool ignore_case = false;
  platform::Status decoded = DecodeArgs(
      arguments, {{"pattern", &pattern}, {"path", &path}, {"ignore_case", &ignore_case}});
  if (!decoded.ok()) return Error(BadArguments("grep", decoded.error().text()));
  std::string expression = ignore_case ? "(?i)" + pattern : pattern;
  platform::Result<std::unique_ptr<LineMatcher>> matcher = LineMatcher::New(expression);
  if (!matcher.ok()) return Error("grep: invalid regular expression: " + matcher.error().text());
  platform::Result<std::string> start = ws_.Resolve(path);
  if (!start.ok()) return Error("grep: " + start.error().text());

  std::vector<std::string> hits;
  struct stat st;
  if (::stat(start->c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) {
      std::string shown = *start == ws_.Root() ? "" : ws_.Display(*start);
      GrepWalk walk(ctx, **matcher, ws_);
      hits = walk.Run(*start, shown);
    } else {
      // One file: searched like a link, so that only a regular file is read.
      FolderEntry entry{platform::BaseName(*start), EntryKind::kLink};
      std::string dir = platform::DirName(*start);
      std::string dir_shown = dir == ws_.Root() ? "" : ws_.Display(dir);
      FileSearcher searcher(**matcher, ws_);
      searcher.Search(AT_FDCWD, dir, dir_shown, entry, kMaxGrepHits, &hits);
    }
  }
  if (ctx.Done()) return ctx.Err();
  if (hits.empty()) return Text(fmt::format("No matches for {}.", platform::Quote(pattern)));

  Omitted omitted{std::string(kOmittedNone), 0, "hits"};
  if (hits.size() >= static_cast<size_t>(kMaxGrepHits)) {
    hits.resize(kMaxGrepHits);
    omitted = Omitted{std::string(kOmittedUnknown), 0, "hits"};
  }
  Result r = Text(JoinNotice(platform::Join(hits, "\n"), omitted));
  r.omitted = omitted;
  return r;
}

}  // namespace tools
