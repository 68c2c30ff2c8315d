// Copying the scaffold into the project folder: nothing that exists is
// replaced, links and metadata never travel, and every created entry gets
// its mode exactly.
#include "devuvovidu/bootstrap_copy.h"

#include <sys/stat.h>

#include <cerrno>
#include <string>
#include <vector>

#include "devuvovidu/file_io.h"
#include "devuvovidu/paths.h"
#include "platform/error.h"
#include "platform/files.h"

namespace devuvovidu {
namespace {

// Tested at each depth of the walk, not just at the top. The dot after ".env" matters:
// ".env.testing" is skipped, but ".envrc" is copied.
bool SkippedName(std::string_view name) {
  if (name == ".git" || name == ".quarnel" || name == ".env") return true;
  return name.starts_with(".env.") && name != ".env.example";
}

class ScaffoldCopy {
 public:
  ScaffoldCopy(std::string root, std::string scaffold)
      : root_(std::move(root)), scaffold_(std::move(scaffold)) {}

  platform::Status Run() { return Visit(scaffold_, ""); }

 private:
  // Walks depth first; `prefix` is the path of `dir` relative to the scaffold and is reused below
  // the root. In "app", the entry "Models" gives rel "app/Models".
  platform::Status Visit(const std::string& dir, const std::string& prefix) {
    platform::Result<std::vector<std::string>> names = platform::ListDir(dir);
    if (!names.ok()) return names.error();
    for (const std::string& name : *names) {
      if (SkippedName(name)) continue;
      const std::string source = dir + "/" + name;
      const std::string rel = prefix.empty() ? name : prefix + "/" + name;
      struct stat st;
      // lstat describes the link itself; stat would follow it and the link test below would never
      // hold.
      if (::lstat(source.c_str(), &st) != 0) return platform::PathError("lstat", source, errno);
      if (S_ISLNK(st.st_mode)) continue;
      // Resolved for each entry before anything is created for it, so a project whose "app" links
      // outside the root stops the copy here.
      platform::Result<std::string> dest = SafePath(root_, rel);
      if (!dest.ok()) return dest.error();
      if (S_ISDIR(st.st_mode)) {
        // The folder comes before its contents, because CopyFile does not create parents.
        if (platform::Status s = MakeFolders(*dest); !s.ok()) return s;
        if (platform::Status s = Visit(source, rel); !s.ok()) return s;
        continue;
      }
      if (platform::Status s = CopyFile(source, *dest, rel); !s.ok()) return s;
    }
    return platform::OkStatus();
  }

  // Creates the folder and its missing parents, each with mode 0755.
  platform::Status MakeFolders(const std::string& path) {
    struct stat st;
    if (::stat(path.c_str(), &st) == 0) {
      // A folder that was already there keeps its own mode, as this returns before the chmod.
      if (S_ISDIR(st.st_mode)) return platform::OkStatus();
      return platform::PathError("mkdir", path, ENOTDIR);
    }
    if (errno != ENOENT) return platform::PathError("stat", path, errno);
    const std::string parent = platform::DirName(path);
    if (parent != path) {
      if (platform::Status s = MakeFolders(parent); !s.ok()) return s;
    }
    if (::mkdir(path.c_str(), 0700) != 0) {
      // Another process may create the folder between the stat and the mkdir; that counts as
      // success, and its mode is left alone.
      if (errno == EEXIST && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
        return platform::OkStatus();
      }
      return platform::PathError("mkdir", path, errno);
    }
    // mkdir's mode is cut by the umask, so under 077 even 0755 would come out as 0700. chmod is
    // not affected by it.
    if (::chmod(path.c_str(), 0755) != 0) return platform::PathError("chmod", path, errno);
    return platform::OkStatus();
  }

  platform::Status CopyFile(const std::string& source, const std::string& dest,
                            const std::string& rel) {
    struct stat st;
    if (::lstat(dest.c_str(), &st) == 0) {
      // Keeping the present file protects the user's work and also lets a resumed copy pass over
      // what an earlier run finished.
      if (S_ISREG(st.st_mode)) return platform::OkStatus();
      return platform::Errorf("bootstrap destination {} is not a regular file", rel);
    }
    if (errno != ENOENT) return platform::PathError("lstat", dest, errno);
    platform::Result<std::string> bytes = ReadRegularFile(source);
    if (!bytes.ok()) return bytes.error();
    // A file that appears after the lstat above makes this fail, and the error ends the copy.
    return WriteNewFile(dest, *bytes, 0644);
  }

  const std::string root_;
  const std::string scaffold_;
};

}  // namespace

platform::Status copyScaffold(const std::string& root, const std::string& scaffold) {
  return ScaffoldCopy(root, scaffold).Run();
}

}  // namespace devuvovidu
