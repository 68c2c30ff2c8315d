// The project store: the conversations of every workspace, under one root.
//
//   <root>/projects/<project id>/project.json
//   <root>/projects/<project id>/sessions/<session name>.jsonl
//   <root>/projects/<project id>/sessions/<session name>.review.jsonl
//   <root>/projects/<project id>/<branch id>.branch.json
//
// Folders are made with mode 0700, files with mode 0600. The store keeps no
// state beyond its root; see Project for the files' forms.
#ifndef VARNOC_INTERNAL_STORE_STORE_H_
#define VARNOC_INTERNAL_STORE_STORE_H_

#include <string>
#include <string_view>
#include <vector>

#include "internal/store/project.h"
#include "platform/result.h"

namespace store {

// The folder ".ulmor" in the user's home folder ($HOME). Error: "store:
// locating the home directory: $HOME is not defined".
platform::Result<std::string> DefaultRoot();

// "project.json": "workspace" and "created" (Unix seconds), indented by two
// spaces, written once when the project is first registered.
std::string EncodeProjectFile(std::string_view workspace, int64_t created);

class Store {
 public:
  // Opens the store at `root`, creating "<root>/projects" with its parents.
  // Errors: "store: a root directory is required", "store: creating <root>:
  // ...".
  static platform::Result<Store> Open(std::string root);

  const std::string& root() const { return root_; }

  // The project of a workspace, registering it: the path is made absolute
  // and its links resolved (the absolute path when that fails), the project's
  // "sessions" folder is created and "project.json" written when missing
  // (never rewritten). Errors: "store: resolving <workspace>: ...", "store:
  // creating project <id>: ...", "store: writing <path>: ...".
  platform::Result<store::Project> Project(std::string_view workspace) const;

  // Every registered project, by workspace in byte order. Folders without a
  // readable "project.json" are left out; a missing "projects" folder gives
  // none. Error: "store: reading <folder>: ...".
  platform::Result<std::vector<store::Project>> Projects() const;

 private:
  explicit Store(std::string root) : root_(std::move(root)) {}

  std::string ProjectsDir() const;

  std::string root_;
};

}  // namespace store

#endif  // VARNOC_INTERNAL_STORE_STORE_H_
