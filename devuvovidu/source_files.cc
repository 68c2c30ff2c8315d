/*
 * Lists the files of a folder that belong in a build snapshot and hashes them. Walk collects the
 * entries on one thread and enforces the limits from the file sizes, so an oversized folder fails
 * before a byte is read. sourceFiles then hands the finished list to forEachParallel, whose
 * workers each fill the slot of their own index, and builds the map once they have all ended.
 */
#include "devuvovidu/source_files.h"

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <thread>

#include "devuvovidu/file_io.h"
#include "devuvovidu/paths.h"
#include "devuvovidu/patterns.h"
#include "platform/files.h"

namespace devuvovidu {
namespace {

// Allocated once and not freed, so the reference stays valid until the process ends.
const platform::Error& ErrSnapshotTooLarge() {
  static const platform::Error* e = new platform::Error(platform::Error::New(
      "source snapshot exceeds 5000 files or 64 MiB; narrow the project folder"));
  return *e;
}

// Walks one folder in lexical order, appending the regular files it keeps.
// The limits are checked here, before anything is read.
platform::Status Walk(const std::string& dir, const std::string& prefix,
                      std::vector<SourceEntry>& found, uint64_t& total) {
  platform::Result<std::vector<std::string>> names = platform::ListDir(dir);
  if (!names.ok()) return names.error();
  for (const std::string& name : *names) {
    std::string key = prefix.empty() ? name : prefix + "/" + name;
    // Tested before lstat, so a skipped folder is not entered and a special file with an ignored
    // name is no error.
    if (IsIgnoredName(name) || !SafeTaskPath(key)) continue;
    std::string path = dir + "/" + name;
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0) return platform::PathError("lstat", path, errno);
    if (S_ISLNK(st.st_mode)) continue;
    if (S_ISDIR(st.st_mode)) {
      if (platform::Status s = Walk(path, key, found, total); !s.ok()) return s;
      continue;
    }
    if (!S_ISREG(st.st_mode)) return platform::Errorf("unsupported source file {}", key);
    total += static_cast<uint64_t>(st.st_size);
    // The count is tested before the push: the 5000th file sees 4999 and passes, the next sees
    // 5000 and fails. Exactly 64 MiB still passes.
    if (found.size() >= kSnapshotMaxFiles || total > kSnapshotMaxBytes) {
      return ErrSnapshotTooLarge();
    }
    found.push_back({std::move(key), std::move(path)});
  }
  return platform::OkStatus();
}

}  // namespace

platform::Result<std::vector<SourceEntry>> listSourceFiles(std::string_view folder) {
  std::vector<SourceEntry> found;
  uint64_t total = 0;
  if (platform::Status s = Walk(std::string(folder), "", found, total); !s.ok()) return s.error();
  return found;
}

platform::Status forEachParallel(size_t n, const std::function<platform::Status(size_t)>& work) {
  std::vector<platform::Error> errors(n);
  std::atomic<size_t> next{0};
  auto loop = [&] {
    // The shared counter gives each index to one worker, so the slots of `errors` need no lock. A
    // failure does not stop the others.
    for (size_t i = next++; i < n; i = next++) {
      platform::Status s = work(i);
      if (!s.ok()) errors[i] = s.error();
    }
  };
  // Reading and hashing dominate; a few threads keep the disk and the cores
  // busy without crowding a shared machine.
  const size_t hardware = std::max(1u, std::thread::hardware_concurrency());
  // The caller is one of the threads. With enough cores, 10 items run on the caller alone, 40 on
  // three threads (40 / 16 + 1), and 48 or more on four.
  const size_t threads = std::min<size_t>({4, hardware, n / 16 + 1});
  std::vector<std::thread> pool;
  for (size_t t = 1; t < threads; ++t) pool.emplace_back(loop);
  loop();
  for (std::thread& t : pool) t.join();
  // Scanned by index and not by time of failure, so the answer does not depend on scheduling.
  for (const platform::Error& e : errors) {
    if (e) return e;
  }
  return platform::OkStatus();
}

platform::Result<SourceMap> sourceFiles(std::string_view folder) {
  platform::Result<std::vector<SourceEntry>> found = listSourceFiles(folder);
  if (!found.ok()) return found.error();
  std::vector<std::string> hashes(found->size());
  platform::Status read = forEachParallel(found->size(), [&](size_t i) -> platform::Status {
    platform::Result<std::string> bytes = ReadRegularFile((*found)[i].path);
    if (!bytes.ok()) return bytes.error();
    hashes[i] = hash(*bytes);
    return platform::OkStatus();
  });
  if (!read.ok()) return read.error();
  SourceMap out;
  for (size_t i = 0; i < found->size(); ++i) {
    // The map orders whole paths by bytes, which can differ from walk order: "a-b" comes before
    // "a/c" here, while the walk enters folder "a" first.
    out.emplace(std::move((*found)[i].key), std::move(hashes[i]));
  }
  return out;
}

mode_t sourceMode(std::string_view folder, std::string_view path) {
  std::string full = platform::JoinPath(folder, path);
  struct stat st;
  if (::lstat(full.c_str(), &st) != 0) return 0644;
  return st.st_mode & 0777;
}

}  // namespace devuvovidu
