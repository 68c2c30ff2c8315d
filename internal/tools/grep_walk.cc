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
// How far workers may run ahead of the frontier: the cost of the files
// searched and folders listed that it has not taken yet. Each costs 1, and a
// file kHitCost more for each hit it holds, so that the walk runs far ahead
// while hits are rare and little past the last hit needed when they are
// many.
constexpr int64_t kMaxAhead = 4096;
constexpr int64_t kHitCost = 8;

// A place in walk order: the index of each entry on the way down from the
// start. Comparing two keys compares their places.
using Key = std::vector<uint32_t>;

struct Folder;

struct Entry {
  FolderEntry entry;
  std::unique_ptr<Folder> folder;  // for folders
  std::atomic<bool> done{false};   // for files: searched
  std::vector<std::string> hits;
  int64_t cost = 1;  // for files: what it adds to the read-ahead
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
    stack_.push_back(Cursor{&root_, 0, false});
    heap_.push_back(Task{{}, root_.get()});
    ctx_callback_ = ctx_.OnDone([this] { Stop(); });
    int threads = TaskPool::DefaultThreads();
    for (int i = 0; i < threads; ++i) threads_.emplace_back([this] { Work(); });
    {
      std::unique_lock lock(done_mu_);
      done_cv_.wait(lock, [this] { return finished_.load() || stopped(); });
    }
    Stop();
    std::lock_guard lock(frontier_mu_);
    return std::move(hits_);
  }

 private:
  void Stop() {
    {
      std::lock_guard lock(mu_);
      stopped_.store(true, std::memory_order_relaxed);
      heap_.clear();
    }
    work_cv_.notify_all();
    { std::lock_guard lock(done_mu_); }
    done_cv_.notify_all();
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
      Task task = PopTask();
      // Another task may be allowed as well.
      if (!heap_.empty() && sleeping_ > 0 && MayStart(heap_.front())) work_cv_.notify_one();
      RunTask(task, lock);
      lock.unlock();
      Advance();
      lock.lock();
    }
  }

  // With mu_ held: takes the earliest task.
  Task PopTask() {
    std::pop_heap(heap_.begin(), heap_.end(), Later);
    Task task = std::move(heap_.back());
    heap_.pop_back();
    ahead_ += task.units();
    return task;
  }

  // Runs the task with mu_ let go, then hands out the tasks it made.
  void RunTask(const Task& task, std::unique_lock<std::mutex>& lock) {
    lock.unlock();
    std::vector<Task> more;
    int64_t extra = 0;
    if (task.list()) {
      List(task, &more);
    } else {
      extra = Search(task);
    }
    lock.lock();
    ahead_ += extra;
    if (stopped()) return;
    for (Task& t : more) {
      heap_.push_back(std::move(t));
      std::push_heap(heap_.begin(), heap_.end(), Later);
    }
    if (more.size() > 1 && sleeping_ > 0) work_cv_.notify_all();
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
    // From here on the frontier may take the folder, and free it when it is
    // empty: it is not touched again.
    f->listed.store(true, std::memory_order_release);
  }

  // Returns the cost of the hits found.
  int64_t Search(const Task& task) {
    int64_t extra = 0;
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
      e.cost = 1 + kHitCost * static_cast<int64_t>(e.hits.size());
      extra += e.cost - 1;
      if (i + 1 == task.end) Release(f);
      e.done.store(true, std::memory_order_release);
    }
    GiveBack(std::move(searcher));
    return extra;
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

  // Moves the frontier: whichever thread finishes a task calls this, and
  // one at a time takes the results that have become ready in walk order.
  // A thread that finds another at work leaves it a note to look again.
  void Advance() {
    recheck_.store(true);
    while (recheck_.load()) {
      std::unique_lock lock(frontier_mu_, std::try_to_lock);
      if (!lock.owns_lock()) return;
      recheck_.store(false);
      Step();
    }
  }

  // With frontier_mu_ held: takes the results in walk order until one is not
  // ready, enough hits are held or the walk is over. Folders are freed once
  // taken.
  void Step() {
    if (finished_.load() || stopped()) return;
    int64_t taken = 0;
    bool blocked = false;
    Key at;
    bool finish = false;
    while (!stack_.empty()) {
      Cursor& top = stack_.back();
      Folder* f = top.owner->get();
      if (!top.entered) {
        if (!f->listed.load(std::memory_order_acquire)) {
          blocked = true;
          at = f->key;
          break;
        }
        top.entered = true;
        ++taken;
      }
      if (top.next == f->count) {
        top.owner->reset();
        stack_.pop_back();
        continue;
      }
      Entry& e = f->entries[top.next];
      if (e.folder != nullptr) {
        ++top.next;
        stack_.push_back(Cursor{&e.folder, 0, false});
        continue;
      }
      if (!e.done.load(std::memory_order_acquire)) {
        blocked = true;
        at = f->key;
        at.push_back(static_cast<uint32_t>(top.next));
        break;
      }
      ++top.next;
      taken += e.cost;
      for (std::string& h : e.hits) {
        hits_.push_back(std::move(h));
        if (hits_.size() >= limit_) break;
      }
      std::vector<std::string>().swap(e.hits);
      if (hits_.size() >= limit_) {
        finish = true;
        break;
      }
    }
    if (stack_.empty()) finish = true;
    if (finish) {
      finished_.store(true);
      Stop();
      return;
    }
    std::lock_guard lock(mu_);
    ahead_ -= taken;
    if (blocked) need_ = std::move(at);
    if (sleeping_ > 0 && !heap_.empty() && MayStart(heap_.front())) work_cv_.notify_one();
  }

  const platform::Context ctx_;
  const LineMatcher& matcher_;
  const Workspace& ws_;
  const size_t limit_;
  uint64_t ctx_callback_ = 0;
  std::unique_ptr<Folder> root_;

  // The frontier: what has been taken, in walk order.
  struct Cursor {
    std::unique_ptr<Folder>* owner;
    size_t next;
    bool entered;  // the folder's listing was taken
  };
  std::mutex frontier_mu_;
  std::vector<Cursor> stack_;
  std::vector<std::string> hits_;
  std::atomic<bool> recheck_{false};
  std::atomic<bool> finished_{false};
  std::mutex done_mu_;
  std::condition_variable done_cv_;  // finished_ or stopped

  std::mutex searchers_mu_;
  std::vector<std::unique_ptr<FileSearcher>> searchers_;

  std::mutex mu_;
  std::condition_variable work_cv_;
  std::vector<Task> heap_;  // tasks not started, earliest first
  int64_t ahead_ = 0;       // started and not yet taken by the frontier
  Key need_;                // the place where the frontier waits
  int sleeping_ = 0;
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
