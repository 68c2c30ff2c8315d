#include "internal/tools/grep_walk.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>

#include "internal/tools/file_search.h"
#include "internal/tools/walk.h"
#include "platform/files.h"

namespace tools {

namespace {

// Files of one folder are searched in batches of this many per task.
constexpr size_t kFilesPerTask = 16;
// How far workers may run ahead of the caller, in files searched and folders
// listed that the caller has not taken yet.
constexpr int64_t kMaxAhead = 1024;
// The caller hands back what it took in steps of this many.
constexpr int64_t kReturnStep = 32;

// A place in walk order: the index of each entry on the way down from the
// start. Comparing two keys compares their places.
using Key = std::vector<uint32_t>;

struct Folder;

struct Entry {
  FolderEntry entry;
  std::unique_ptr<Folder> folder;  // for folders
  std::atomic<bool> done{false};   // for files: searched
  std::vector<std::string> hits;
};

struct Folder {
  ~Folder() {
    if (fd >= 0) ::close(fd);
  }

  std::string abs;    // absolute path
  std::string shown;  // display path; "" for the root
  Key key;
  Folder* parent = nullptr;
  // Open until every task that opens an entry has done so.
  int fd = -1;
  std::atomic<size_t> users{0};
  std::atomic<bool> listed{false};
  std::unique_ptr<Entry[]> entries;  // in name order
  size_t count = 0;
};

struct Task {
  Key key;
  Folder* folder;
  size_t begin = 0, end = 0;  // files [begin, end) of `folder`; none to list it
  bool list() const { return begin == end; }
  int64_t units() const { return list() ? 1 : static_cast<int64_t>(end - begin); }
};

bool Later(const Task& a, const Task& b) { return a.key > b.key; }

class GrepWalk {
 public:
  GrepWalk(const platform::Context& ctx, const LineMatcher& matcher, const Workspace& ws,
           size_t limit)
      : ctx_(ctx), matcher_(matcher), ws_(ws), limit_(limit) {}

  ~GrepWalk() {
    ctx_.RemoveCallback(ctx_callback_);
    {
      std::lock_guard lock(mu_);
      closing_ = true;
    }
    work_cv_.notify_all();
    for (std::thread& t : threads_) t.join();
  }

  std::vector<std::string> Run(const std::string& abs, const std::string& shown) {
    root_ = std::make_unique<Folder>();
    root_->abs = abs;
    root_->shown = shown;
    heap_.push_back(Task{{}, root_.get()});
    ctx_callback_ = ctx_.OnDone([this] { Stop(); });
    int threads = TaskPool::DefaultThreads();
    for (int i = 0; i < threads; ++i) threads_.emplace_back([this] { Work(); });
    std::vector<std::string> hits;
    Collect(&hits);
    Stop();
    return hits;
  }

 private:
  void Stop() {
    {
      std::lock_guard lock(mu_);
      stopped_.store(true, std::memory_order_relaxed);
      heap_.clear();
    }
    work_cv_.notify_all();
    progress_cv_.notify_all();
  }
  bool stopped() const { return stopped_.load(std::memory_order_relaxed); }

  // With mu_ held: whether the next task may start now.
  bool MayStart(const Task& t) const {
    return ahead_ == 0 || ahead_ + t.units() <= kMaxAhead || t.key <= need_;
  }

  void Work() {
    std::unique_lock lock(mu_);
    for (;;) {
      ++sleeping_;
      work_cv_.wait(lock,
                    [this] { return closing_ || (!heap_.empty() && MayStart(heap_.front())); });
      --sleeping_;
      if (closing_) return;
      std::pop_heap(heap_.begin(), heap_.end(), Later);
      Task task = std::move(heap_.back());
      heap_.pop_back();
      ahead_ += task.units();
      // Another task may be allowed as well.
      if (!heap_.empty() && sleeping_ > 0 && MayStart(heap_.front())) work_cv_.notify_one();
      lock.unlock();
      std::vector<Task> more;
      if (task.list()) {
        List(task, &more);
      } else {
        Search(task);
      }
      lock.lock();
      if (!stopped()) {
        for (Task& t : more) {
          heap_.push_back(std::move(t));
          std::push_heap(heap_.begin(), heap_.end(), Later);
        }
        if (more.size() > 1 && sleeping_ > 0) work_cv_.notify_all();
      }
      if (collector_waiting_) progress_cv_.notify_one();
    }
  }

  // Lets go of the folder's descriptor; the last user closes it.
  static void Release(Folder* f) {
    if (f->users.fetch_sub(1, std::memory_order_acq_rel) == 1) {
      ::close(f->fd);
      f->fd = -1;
    }
  }

  void List(const Task& task, std::vector<Task>* more) {
    Folder* f = task.folder;
    int fd = -1;
    if (f->parent == nullptr) {
      fd = ::open(f->abs.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    } else {
      if (!stopped()) fd = OpenFolderAt(f->parent->fd, platform::BaseName(f->abs));
      Release(f->parent);
    }
    std::vector<FolderEntry> listed;
    if (fd >= 0 && !stopped()) ListOpenFolder(fd, &listed);
    SortEntries(&listed);
    f->count = listed.size();
    f->entries = std::make_unique<Entry[]>(listed.size());
    for (size_t i = 0; i < listed.size(); ++i) {
      Entry& e = f->entries[i];
      e.entry = std::move(listed[i]);
      if (e.entry.kind != EntryKind::kFolder) continue;
      e.folder = std::make_unique<Folder>();
      Folder* sub = e.folder.get();
      sub->abs = f->abs + "/" + e.entry.name;
      sub->shown = f->shown.empty() ? e.entry.name : f->shown + "/" + e.entry.name;
      sub->key = f->key;
      sub->key.push_back(static_cast<uint32_t>(i));
      sub->parent = f;
      more->push_back(Task{sub->key, sub});
    }
    for (size_t i = 0; i < f->count;) {
      if (f->entries[i].folder != nullptr) {
        ++i;
        continue;
      }
      size_t begin = i;
      while (i < f->count && f->entries[i].folder == nullptr && i - begin < kFilesPerTask) ++i;
      Key key = f->key;
      key.push_back(static_cast<uint32_t>(begin));
      more->push_back(Task{std::move(key), f, begin, i});
    }
    f->users.store(more->size(), std::memory_order_relaxed);
    if (more->empty() && fd >= 0) {
      ::close(fd);
      fd = -1;
    }
    f->fd = fd;
    // From here on the caller may take the folder, and free it when it is
    // empty: it is not touched again.
    f->listed.store(true, std::memory_order_release);
  }

  void Search(const Task& task) {
    Folder* f = task.folder;
    std::unique_ptr<FileSearcher> searcher = TakeSearcher();
    for (size_t i = task.begin; i < task.end; ++i) {
      Entry& e = f->entries[i];
      if (!stopped() && f->fd >= 0) {
        int fd = OpenListedEntry(f->fd, f->abs, e.entry, ws_);
        if (fd >= 0) {
          searcher->Search(fd, f->shown.empty() ? e.entry.name : f->shown + "/" + e.entry.name,
                           limit_, &e.hits);
          ::close(fd);
        }
      }
      if (i + 1 == task.end) Release(f);
      e.done.store(true, std::memory_order_release);
    }
    GiveBack(std::move(searcher));
  }

  // Searchers keep their read buffers, so each worker reuses one.
  std::unique_ptr<FileSearcher> TakeSearcher() {
    std::lock_guard lock(searchers_mu_);
    if (searchers_.empty()) return std::make_unique<FileSearcher>(matcher_);
    std::unique_ptr<FileSearcher> s = std::move(searchers_.back());
    searchers_.pop_back();
    return s;
  }
  void GiveBack(std::unique_ptr<FileSearcher> s) {
    std::lock_guard lock(searchers_mu_);
    searchers_.push_back(std::move(s));
  }

  // Blocks until `flag` is set or the walk stops; false when stopped. `key`
  // is the place of what the flag belongs to.
  bool WaitFor(const std::atomic<bool>& flag, const Key& key) {
    if (flag.load(std::memory_order_acquire)) return true;
    std::unique_lock lock(mu_);
    ReturnTaken();
    need_ = key;
    if (sleeping_ > 0) work_cv_.notify_all();
    collector_waiting_ = true;
    progress_cv_.wait(lock, [&] { return flag.load(std::memory_order_acquire) || stopped(); });
    collector_waiting_ = false;
    return flag.load(std::memory_order_acquire);
  }

  // With mu_ held: gives the workers room for what the caller has taken.
  void ReturnTaken() {
    if (taken_ == 0) return;
    ahead_ -= taken_;
    taken_ = 0;
    if (sleeping_ > 0) work_cv_.notify_all();
  }
  void Took(int64_t units) {
    taken_ += units;
    if (taken_ >= kReturnStep) {
      std::lock_guard lock(mu_);
      ReturnTaken();
    }
  }

  // Takes the results in walk order until enough hits are held, the walk
  // ends, or it stops (cancellation). Folders are freed once taken.
  void Collect(std::vector<std::string>* hits) {
    struct Cursor {
      std::unique_ptr<Folder>* owner;
      size_t next;
    };
    std::vector<Cursor> stack{{&root_, 0}};
    if (!WaitFor(root_->listed, root_->key)) return;
    Took(1);
    while (!stack.empty()) {
      Cursor& top = stack.back();
      Folder* f = top.owner->get();
      if (top.next == f->count) {
        top.owner->reset();
        stack.pop_back();
        continue;
      }
      size_t index = top.next++;
      Entry& e = f->entries[index];
      if (e.folder != nullptr) {
        if (!WaitFor(e.folder->listed, e.folder->key)) return;
        Took(1);
        stack.push_back({&e.folder, 0});
        continue;
      }
      if (!e.done.load(std::memory_order_acquire)) {
        Key key = f->key;
        key.push_back(static_cast<uint32_t>(index));
        if (!WaitFor(e.done, key)) return;
      }
      Took(1);
      for (std::string& h : e.hits) {
        hits->push_back(std::move(h));
        if (hits->size() >= limit_) return;
      }
      std::vector<std::string>().swap(e.hits);
    }
  }

  const platform::Context ctx_;
  const LineMatcher& matcher_;
  const Workspace& ws_;
  const size_t limit_;
  uint64_t ctx_callback_ = 0;
  std::unique_ptr<Folder> root_;
  int64_t taken_ = 0;  // caller only: taken and not yet handed back

  std::mutex searchers_mu_;
  std::vector<std::unique_ptr<FileSearcher>> searchers_;

  std::mutex mu_;
  std::condition_variable work_cv_;
  std::condition_variable progress_cv_;
  std::vector<Task> heap_;  // tasks not started, earliest first
  int64_t ahead_ = 0;       // started and not handed back by the caller
  Key need_;                // the place the caller last waited for
  int sleeping_ = 0;
  bool collector_waiting_ = false;
  bool closing_ = false;
  std::atomic<bool> stopped_{false};
  std::vector<std::thread> threads_;  // last: joined before the rest goes away
};

}  // namespace

std::vector<std::string> GrepFolder(const platform::Context& ctx, const LineMatcher& matcher,
                                    const Workspace& ws, const std::string& abs,
                                    const std::string& shown, size_t limit) {
  GrepWalk walk(ctx, matcher, ws, limit);
  return walk.Run(abs, shown);
}

}  // namespace tools
