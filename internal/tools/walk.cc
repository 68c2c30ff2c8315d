/*
 * Lists single folders and supplies the thread pool that a parallel walk runs on. The pool keeps
 * waiting tasks on a stack under one mutex; unfinished_ counts those waiting plus those running,
 * and so tells Wait when the work, including tasks pushed by tasks, is done. Two condition
 * variables keep workers waiting for tasks apart from callers waiting for progress. Stop empties
 * the stack but lets running tasks return by themselves.
 */
#include "internal/tools/walk.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

namespace tools {

namespace {

// Reads the entries of an open folder and closes it.
void ReadEntries(DIR* dir, std::vector<FolderEntry>* entries) {
  int fd = ::dirfd(dir);
  while (struct dirent* e = ::readdir(dir)) {
    const char* name = e->d_name;
    if (name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'))) continue;
    unsigned char type = e->d_type;
    // Some file systems do not fill in the type, so it is read with fstatat, without following a
    // link.
    if (type == DT_UNKNOWN) {
      struct stat st;
      if (::fstatat(fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
      type = S_ISDIR(st.st_mode)   ? DT_DIR
             : S_ISREG(st.st_mode) ? DT_REG
             : S_ISLNK(st.st_mode) ? DT_LNK
                                   : DT_FIFO;
    }
    EntryKind kind = type == DT_DIR   ? EntryKind::kFolder
                     : type == DT_REG ? EntryKind::kFile
                     : type == DT_LNK ? EntryKind::kLink
                                      : EntryKind::kOther;
    if (kind == EntryKind::kFolder && std::strcmp(name, ".git") == 0) continue;
    entries->push_back(FolderEntry{name, kind});
  }
  ::closedir(dir);
}

}  // namespace

bool ListFolder(int parent_fd, const std::string& path, std::vector<FolderEntry>* entries) {
  entries->clear();
  int fd = ::openat(parent_fd, path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  DIR* dir = ::fdopendir(fd);
  if (dir == nullptr) {
    ::close(fd);
    return false;
  }
  ReadEntries(dir, entries);
  return true;
}

int OpenFolderAt(int dir_fd, const std::string& name) {
  return ::openat(dir_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

bool ListOpenFolder(int fd, std::vector<FolderEntry>* entries) {
  entries->clear();
  // closedir closes its descriptor, so it gets a duplicate and fd stays open. Both share one read
  // position: a second listing through fd would continue where the first ended.
  int own = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (own < 0) return false;
  DIR* dir = ::fdopendir(own);
  if (dir == nullptr) {
    ::close(own);
    return false;
  }
  ReadEntries(dir, entries);
  return true;
}

void SortEntries(std::vector<FolderEntry>* entries) {
  std::sort(entries->begin(), entries->end(),
            [](const FolderEntry& a, const FolderEntry& b) { return a.name < b.name; });
}

int TaskPool::DefaultThreads() {
  unsigned n = std::thread::hardware_concurrency();
  if (n == 0) n = 4;
  return static_cast<int>(std::min(n, 16u));
}

TaskPool::TaskPool(const platform::Context& ctx, int threads) : ctx_(ctx) {
  if (threads < 1) threads = 1;
  ctx_callback_ = ctx_.OnDone([this] { Stop(); });
  for (int i = 0; i < threads; ++i) threads_.emplace_back([this] { Work(); });
}

TaskPool::~TaskPool() {
  ctx_.RemoveCallback(ctx_callback_);
  {
    std::lock_guard lock(mu_);
    closing_ = true;
  }
  work_cv_.notify_all();
  for (std::thread& t : threads_) t.join();
}

void TaskPool::Push(std::function<void()> task) {
  {
    std::lock_guard lock(mu_);
    // Checked under the mutex that Stop holds, so nothing is added once Stop has emptied the
    // stack.
    if (stopped()) return;
    stack_.push_back(std::move(task));
    ++unfinished_;
  }
  work_cv_.notify_one();
}

void TaskPool::PushAll(std::vector<std::function<void()>> tasks) {
  if (tasks.empty()) return;
  size_t n = tasks.size();
  {
    std::lock_guard lock(mu_);
    if (stopped()) return;
    for (auto& t : tasks) stack_.push_back(std::move(t));
    unfinished_ += n;
  }
  if (n == 1) {
    work_cv_.notify_one();
  } else {
    work_cv_.notify_all();
  }
}

void TaskPool::Stop() {
  {
    std::lock_guard lock(mu_);
    stopped_.store(true);
    // Waiting tasks leave the count at once, running ones when they return: 5 unfinished with 3
    // waiting becomes 2.
    unfinished_ -= stack_.size();
    stack_.clear();
  }
  progress_cv_.notify_all();
}

void TaskPool::Wait() {
  std::unique_lock lock(mu_);
  progress_cv_.wait(lock, [this] { return unfinished_ == 0; });
}

void TaskPool::WaitFor(const std::function<bool()>& ready) {
  if (ready()) return;
  std::unique_lock lock(mu_);
  // Here ready runs with the mutex held, so it must not call Push, Stop or Notify.
  progress_cv_.wait(lock, [&] { return ready() || stopped() || unfinished_ == 0; });
}

// Taking the mutex waits out a caller that has found ready false but is not asleep yet; without it
// the wake-up could be lost.
void TaskPool::Notify() {
  { std::lock_guard lock(mu_); }
  progress_cv_.notify_all();
}

void TaskPool::Work() {
  std::unique_lock lock(mu_);
  for (;;) {
    work_cv_.wait(lock, [this] { return closing_ || !stack_.empty(); });
    if (stack_.empty()) return;  // closing
    std::function<void()> task = std::move(stack_.back());
    stack_.pop_back();
    lock.unlock();
    if (!stopped()) task();
    // Frees the task's captures before it is counted as finished, so they are gone when Wait
    // returns.
    task = nullptr;
    lock.lock();
    if (--unfinished_ == 0 || stopped()) progress_cv_.notify_all();
  }
}

}  // namespace tools
