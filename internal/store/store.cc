/*
 * Maps workspaces to folders below one root and lists those already registered. Open makes the
 * projects folder; Project then resolves a workspace path, derives an id from the resolved path
 * and uses that id as the folder name, so a lookup needs no index. Projects goes the other way and
 * reads the workspace back from the project.json in each folder. The methods share only root_ and
 * cache nothing, so each call works from what is on disk at that moment.
 */
#include "internal/store/store.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>

#include "internal/store/json_file.h"
#include "internal/store/names.h"
#include "platform/files.h"
#include "platform/json.h"
#include "platform/json_fields.h"
#include "platform/time.h"

namespace store {

using platform::ReadInt;
using platform::ReadString;

namespace {

constexpr mode_t kDirMode = 0700;

// lstat does not follow a final symbolic link, so a link to a folder gives false, as does a path
// that cannot be examined.
bool IsDirNoFollow(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

platform::Result<std::string> DefaultRoot() {
  const char* home = std::getenv("HOME");
  if (home == nullptr || *home == '\0') {
    return platform::Wrapf(platform::Error::New("$HOME is not defined"),
                           "store: locating the home directory");
  }
  return platform::JoinPath(home, ".ulmor");
}

std::string EncodeProjectFile(std::string_view workspace, int64_t created) {
  platform::JsonWriter w(2);
  w.BeginObject();
  w.Key("workspace").String(workspace);
  w.Key("created").Int(created);
  w.EndObject();
  return w.Take();
}

platform::Result<Store> Store::Open(std::string root) {
  if (root.empty()) return platform::Error::New("store: a root directory is required");
  platform::Status s = platform::MakeDirs(platform::JoinPath(root, "projects"), kDirMode);
  if (!s.ok()) return platform::Wrapf(s.error(), "store: creating {}", root);
  return Store(std::move(root));
}

std::string Store::ProjectsDir() const { return platform::JoinPath(root_, "projects"); }

platform::Result<store::Project> Store::Project(std::string_view workspace) const {
  platform::Result<std::string> resolved = ResolveWorkspace(workspace);
  if (!resolved.ok()) return platform::Wrapf(resolved.error(), "store: resolving {}", workspace);
  std::string id = ProjectID(*resolved);
  std::string dir = platform::JoinPath(ProjectsDir(), id);
  // Making "sessions" also makes the project folder as its parent, so project.json has a folder to
  // be written into.
  platform::Status s = platform::MakeDirs(platform::JoinPath(dir, "sessions"), kDirMode);
  if (!s.ok()) return platform::Wrapf(s.error(), "store: creating project {}", id);

  std::string file = platform::JoinPath(dir, "project.json");
  struct stat st;
  // Only ENOENT leads to a write. When stat fails for another reason the file is left alone and
  // the project is still returned.
  if (::stat(file.c_str(), &st) != 0 && errno == ENOENT) {
    s = WriteJSONFile(file, EncodeProjectFile(*resolved, platform::NowUnixSeconds()));
    if (!s.ok()) return s.error();
  }
  return store::Project(std::move(dir), std::move(*resolved), std::move(id));
}

platform::Result<std::vector<store::Project>> Store::Projects() const {
  std::string folder = ProjectsDir();
  platform::Result<std::vector<std::string>> names = platform::ListDir(folder);
  if (!names.ok()) {
    if (platform::IsNotExist(names.error())) return std::vector<store::Project>{};
    return platform::Wrapf(names.error(), "store: reading {}", folder);
  }
  std::vector<store::Project> projects;
  for (const std::string& name : *names) {
    std::string dir = platform::JoinPath(folder, name);
    if (!IsDirNoFollow(dir)) continue;
    platform::Result<platform::Json> file = ReadJSONFile(platform::JoinPath(dir, "project.json"));
    if (!file.ok() || !file->is_object()) continue;
    std::string workspace;
    int64_t created = 0;
    if (!ReadString(*file, "workspace", &workspace).ok()) continue;
    if (!ReadInt(*file, "created", &created).ok()) continue;
    // The folder name is taken as the id and is not recomputed from the workspace, so a folder
    // named "handmade" gives the id "handmade".
    projects.push_back(store::Project(std::move(dir), std::move(workspace), name));
  }
  // The sort is stable, so projects with equal workspaces keep the order in which ListDir gave
  // them.
  std::stable_sort(projects.begin(), projects.end(),
                   [](const store::Project& a, const store::Project& b) {
                     return a.workspace() < b.workspace();
                   });
  return projects;
}

}  // namespace store
