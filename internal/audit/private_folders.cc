/*
 * Keeps the configured store root and turns it and the home folder into a list of cleaned absolute
 * paths, which the two tests then compare with other paths as text. PrivateFolders builds the list
 * anew on each call, and links are resolved only there. InsideAny and HoldsAny clean their `path`
 * but not `folders`, so the list must already be clean, as PrivateFolders returns it.
 */
#include "internal/audit/private_folders.h"

#include <climits>
#include <cstdlib>
#include <mutex>
#include <vector>

namespace audit {
namespace {

// Allocated once and not freed, so the lock still works while static objects are being destroyed
// at exit.
std::mutex& StoreRootMutex() {
  static auto* mu = new std::mutex;
  return *mu;
}

// Read or written only while StoreRootMutex is held.
std::string& StoreRoot() {
  static auto* root = new std::string;
  return *root;
}

// `path` made absolute-looking and lexically clean: no empty, "." or ".."
// pieces and no trailing "/"; empty when it is not absolute.
std::string Clean(std::string_view path) {
  if (path.empty() || path.front() != '/') return "";
  std::vector<std::string_view> pieces;
  size_t start = 0;
  // Runs one step past the end so that the last piece is closed without a trailing "/":
  // "/a/./b/../c/" gives "/a/c".
  for (size_t i = 0; i <= path.size(); ++i) {
    if (i < path.size() && path[i] != '/') continue;
    std::string_view piece = path.substr(start, i - start);
    start = i + 1;
    if (piece.empty() || piece == ".") continue;
    if (piece == "..") {
      // A ".." at the root has nothing to remove and is dropped, so "/../a" is "/a".
      if (!pieces.empty()) pieces.pop_back();
      continue;
    }
    pieces.push_back(piece);
  }
  std::string out;
  for (std::string_view piece : pieces) {
    out += '/';
    out += piece;
  }
  return out.empty() ? "/" : out;
}

void Add(std::vector<std::string>& folders, const std::string& path) {
  std::string clean = Clean(path);
  if (clean.empty() || clean == "/") return;
  auto add_one = [&folders](const std::string& folder) {
    for (const std::string& known : folders) {
      if (known == folder) return;
    }
    folders.push_back(folder);
  };
  add_one(clean);
  char buf[PATH_MAX];
  // realpath fails for a folder that does not exist, and then only the spelling as given is
  // listed.
  if (::realpath(clean.c_str(), buf) != nullptr) add_one(Clean(buf));
}

}  // namespace

void SetStoreRoot(std::string_view path) {
  std::lock_guard<std::mutex> lock(StoreRootMutex());
  StoreRoot() = std::string(path);
}

std::vector<std::string> PrivateFolders() {
  std::vector<std::string> folders;
  if (const char* home = std::getenv("HOME"); home != nullptr && home[0] == '/') {
    Add(folders, std::string(home) + "/.ulmor");
  }
  std::string store;
  {
    // Copies under the lock and releases it before Add touches the file system.
    std::lock_guard<std::mutex> lock(StoreRootMutex());
    store = StoreRoot();
  }
  if (!store.empty()) Add(folders, store);
  return folders;
}

bool InsideAny(std::string_view path, const std::vector<std::string>& folders) {
  std::string clean = Clean(path);
  if (clean.empty()) return false;
  for (const std::string& folder : folders) {
    if (clean == folder) return true;
    // The "/" after the match keeps "/h/.ulmor2" from counting as inside "/h/.ulmor".
    if (clean.size() > folder.size() && clean.compare(0, folder.size(), folder) == 0 &&
        clean[folder.size()] == '/') {
      return true;
    }
  }
  return false;
}

bool HoldsAny(std::string_view path, const std::vector<std::string>& folders) {
  std::string clean = Clean(path);
  if (clean.empty()) return false;
  // With the "/" added, "/home/al" does not hold "/home/alice/.ulmor", and a folder does not hold
  // itself.
  const std::string prefix = clean == "/" ? "/" : clean + "/";
  for (const std::string& folder : folders) {
    if (folder.size() > prefix.size() && folder.compare(0, prefix.size(), prefix) == 0) return true;
  }
  return false;
}

}  // namespace audit
