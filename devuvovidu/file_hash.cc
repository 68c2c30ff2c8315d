/*
 * Turns a project path into one string that can be compared later. Store::FileHash first confines
 * the path, then lets lstat decide between the missing marker, a single file's hash and a folder
 * walk. The walk recurses through one FolderWalk, whose map and byte total are shared by all
 * levels, so the limits hold for the whole tree. The first refusal or read error ends it, and no
 * hash of a partial listing is returned.
 */
#include "devuvovidu/file_hash.h"

#include <sys/stat.h>

#include <cerrno>
#include <map>
#include <string>
#include <vector>

#include "devuvovidu/file_io.h"
#include "devuvovidu/paths.h"
#include "devuvovidu/store.h"
#include "platform/files.h"

namespace devuvovidu {
namespace {

struct FolderWalk {
  std::string root;   // the project folder
  std::string asked;  // the path as the caller gave it, for messages
  std::string base;   // the folder's path relative to the project
  std::map<std::string, std::string> listed;
  uint64_t total = 0;

  // `prefix` is the path of `dir` below the asked folder, empty at the top. For base "lib", the
  // file c.txt in inner is listed as "inner/c.txt" and checked for protection as
  // "lib/inner/c.txt".
  platform::Status Visit(const std::string& dir, const std::string& prefix) {
    platform::Result<std::vector<std::string>> names = platform::ListDir(dir);
    if (!names.ok()) return names.error();
    for (const std::string& name : *names) {
      const std::string rel = prefix.empty() ? name : prefix + "/" + name;
      const std::string path = dir + "/" + name;
      // Tested before the entry is added: the 2000th still fits, the 2001st is refused.
      if (listed.size() >= kFolderHashMaxEntries) {
        return platform::Errorf(
            "directory read {} exceeds 2000 entries; declare narrower read paths", asked);
      }
      struct stat st;
      if (::lstat(path.c_str(), &st) != 0) return platform::PathError("lstat", path, errno);
      if (S_ISLNK(st.st_mode)) {
        return platform::Errorf(
            "directory read {} contains symlink {}; declare its safe target explicitly", asked,
            rel);
      }
      if (!SafeWorkerPath(root, base + "/" + rel).ok()) {
        return platform::Errorf("directory read {} contains protected path {}", asked, rel);
      }
      if (S_ISDIR(st.st_mode)) {
        // Recording the folder itself makes an empty subfolder change the hash; the slash keeps it
        // distinct from a file of that name.
        listed[rel + "/"] = "directory";
        if (platform::Status s = Visit(path, rel); !s.ok()) return s;
        continue;
      }
      if (!S_ISREG(st.st_mode)) {
        return platform::Errorf("directory read {} contains a non-regular file", asked);
      }
      // The size is counted before the read, so a file that breaks the limit is never loaded.
      total += static_cast<uint64_t>(st.st_size);
      if (total > kFolderHashMaxBytes) {
        return platform::Errorf("directory read {} exceeds 32 MiB; declare narrower read paths",
                                asked);
      }
      platform::Result<std::string> bytes = ReadRegularFile(path);
      if (!bytes.ok()) return bytes.error();
      listed[rel] = hash(*bytes);
    }
    return platform::OkStatus();
  }
};

}  // namespace

platform::Result<std::string> Store::FileHash(std::string_view path) const {
  platform::Result<std::string> confined = SafeWorkerPath(Root(), path);
  if (!confined.ok()) return confined.error();
  struct stat st;
  if (::lstat(confined->c_str(), &st) != 0) {
    // ENOTDIR means that a parent in the path is not a folder, so nothing can exist there either.
    if (errno == ENOENT || errno == ENOTDIR) return std::string("missing");
    return platform::PathError("lstat", *confined, errno);
  }
  if (S_ISREG(st.st_mode)) {
    platform::Result<std::string> bytes = ReadRegularFile(*confined);
    if (!bytes.ok()) return bytes.error();
    return hash(*bytes);
  }
  if (!S_ISDIR(st.st_mode)) return platform::Errorf("input {} is not a regular file", path);

  FolderWalk walk;
  walk.root = Root();
  walk.asked = std::string(path);
  if (!RelativeInside(Root(), *confined, &walk.base)) return ErrProtectedPath();
  if (platform::Status s = walk.Visit(*confined, ""); !s.ok()) return s.error();
  std::string text = "directory-v1";
  text.push_back('\0');
  // A file name cannot contain NUL, so names and values cannot run into each other. The map's
  // order makes the hash independent of the order in which ListDir gave the names.
  for (const auto& [name, value] : walk.listed) {  // std::map: byte order
    text += name;
    text.push_back('\0');
    text += value;
    text.push_back('\0');
  }
  return hash(text);
}

}  // namespace devuvovidu
