// The pieces of a parallel folder walk, shared by glob and grep.
#ifndef VARNOC_INTERNAL_TOOLS_WALK_H_
#define VARNOC_INTERNAL_TOOLS_WALK_H_

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/context.h"

namespace tools {

enum class EntryKind : uint8_t {
  kFolder,  // a real folder (never a link to one)
  kFile,    // a regular file
  kLink,    // a symbolic link, whatever it points to
  kOther,   // a FIFO, socket or device
};

struct FolderEntry {
  std::string name;
  EntryKind kind;
};

// The entries of a folder, without "." and "..". Folders named ".git" are
// left out. An unreadable folder gives false and no entries.
bool ListFolder(int parent_fd, const std::string& path, std::vector<FolderEntry>* entries);

// Opens the folder `name` of the folder open as `dir_fd` without following a
// link in its place; -1 on failure.
int OpenFolderAt(int dir_fd, const std::string& name);

// Like ListFolder for a folder already open as `fd`, which stays open.
bool ListOpenFolder(int fd, std::vector<FolderEntry>* entries);

// Sorts entries by name in byte order.
void SortEntries(std::vector<FolderEntry>* entries);

// A fixed set of worker threads running tasks from one stack, the task
// pushed last first, so that a walk goes depth first. Ending `ctx` stops the
// pool: tasks not yet started are dropped.
class TaskPool {
 public:
  TaskPool(const platform::Context& ctx, int threads);
  ~TaskPool();
  TaskPool(const TaskPool&) = delete;
  TaskPool& operator=(const TaskPool&) = delete;

  // Adds tasks; safe from any thread, tasks included.
  void Push(std::function<void()> task);
  void PushAll(std::vector<std::function<void()>> tasks);

  // Blocks until every task has run, or was dropped by Stop() and the
  // running ones have returned.
  void Wait();

  // Drops the tasks not yet started; running tasks should look at stopped().
  void Stop();
  bool stopped() const { return stopped_.load(std::memory_order_relaxed); }

  // Blocks until `ready` holds, the pool stops, or no task is left. Tasks
  // call Notify() after each piece of progress that `ready` may observe.
  void WaitFor(const std::function<bool()>& ready);
  void Notify();

  // Worker threads for a walk: the machine's cores, at most 16.
  static int DefaultThreads();

 private:
  void Work();

  const platform::Context ctx_;
  uint64_t ctx_callback_ = 0;
  std::mutex mu_;
  std::condition_variable work_cv_;
  std::condition_variable progress_cv_;
  std::vector<std::function<void()>> stack_;
  size_t unfinished_ = 0;  // pushed and not yet finished
  bool closing_ = false;
  std::atomic<bool> stopped_{false};
  std::vector<std::thread> threads_;
};

}  // namespace tools

#endif  // VARNOC_INTERNAL_TOOLS_WALK_H_
