/*
 * Takes out of a work tree what would let git reach into a nested repository or run a configured
 * program. The index comes first, then the nested .git entries on disk, then the settings of the
 * repository the tree belongs to. Each step adds what it removed to one list, which can then be
 * turned into a sentence for a report. The first failure ends the work with an error: the list is
 * lost, but what was already removed stays removed.
 */
#include "devuvovidu/tree_repos.h"

#include <sys/stat.h>

#include <algorithm>

#include "devuvovidu/git.h"
#include "internal/boundary/nested_repos.h"
#include "platform/files.h"
#include "platform/text.h"

namespace devuvovidu {
namespace {

// Every `.git` below `root` but its own, node_modules included.
void FindDotGits(const std::string& root, const std::string& dir, std::vector<std::string>* out) {
  for (const std::string& name : platform::ListDir(dir).value_or({})) {
    const std::string path = dir + "/" + name;
    if (name == ".git") {
      // The root's own .git is skipped, and a nested one is listed but not entered, since it is
      // removed whole.
      if (dir != root) out->push_back(path);
      continue;
    }
    struct stat st {};
    // lstat does not follow links, so a symlink to a folder is not walked and the search cannot
    // leave the tree or loop.
    if (::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) FindDotGits(root, path, out);
  }
}

}  // namespace

platform::Result<std::vector<std::string>> takeOutNestedRepositories(const platform::Context& ctx,
                                                                     std::string_view folder) {
  const std::string root(folder);
  std::vector<std::string> taken;
  // Gitlinks first, so that the nested files are added as plain files.
  platform::Result<std::string> staged = gitCommand(ctx, root, {"ls-files", "--stage", "-z"});
  if (!staged.ok()) return staged.error();
  std::vector<std::string> links;
  // Entries end in NUL, so a path may hold a newline. The explicit length 1 matters: a view made
  // from the literal alone would be empty.
  for (const std::string& entry : platform::Split(*staged, std::string_view("\0", 1))) {
    const size_t tab = entry.find('\t');
    // Mode 160000 marks a gitlink, and the path follows the tab: "160000 <hash> 0\tlib" gives
    // "lib".
    if (tab != std::string::npos && platform::StartsWith(entry, "160000 ")) {
      links.push_back(entry.substr(tab + 1));
    }
  }
  if (!links.empty()) {
    // --force-remove drops the entry although the folder still exists; "--" keeps a path that
    // starts with a dash from being read as an option.
    std::vector<std::string> args = {"update-index", "--force-remove", "--"};
    args.insert(args.end(), links.begin(), links.end());
    if (auto r = gitCommand(ctx, root, args); !r.ok()) return r.error();
    for (const std::string& link : links) taken.push_back("the gitlink " + link);
  }
  std::vector<std::string> dot_gits;
  FindDotGits(root, root, &dot_gits);
  for (const std::string& dot_git : dot_gits) {
    // From its folder's descriptor, with no link in the tree followed: a
    // command in the tree may have swapped one in.
    platform::Result<boundary::Parent> parent = boundary::OpenParent(root, dot_git);
    platform::Status removed =
        parent.ok() ? boundary::RemoveTreeAt(parent->dir.get(), parent->name) : parent.error();
    if (!removed.ok()) {
      return platform::Wrapf(removed.error(), "removing a nested repository");
    }
    // Cuts the root and its slash: "/w/t/lib/.git" under "/w/t" is listed as "lib/.git".
    taken.push_back(dot_git.substr(root.size() + 1));
  }
  // The team's own repository: its settings, and the tree's own ones.
  platform::Result<std::string> folders = gitCommand(
      ctx, root, {"rev-parse", "--path-format=absolute", "--git-common-dir", "--git-dir"});
  if (!folders.ok()) return folders.error();
  std::vector<std::pair<std::string, std::string>> files;  // git folder, file
  for (const std::string& line : platform::Split(*folders, "\n")) {
    std::string git_folder(platform::TrimSpace(line));
    if (git_folder.empty()) continue;
    for (const char* name : {"/config", "/config.worktree"}) {
      std::pair<std::string, std::string> file{git_folder, git_folder + name};
      // In a linked work tree the two folders differ; in a plain repository they are the same, and
      // each file must be handled once.
      if (std::find(files.begin(), files.end(), file) == files.end()) files.push_back(file);
    }
  }
  for (const auto& [git_folder, file] : files) {
    platform::Result<std::vector<std::string>> keys =
        boundary::RemoveAllGitProgramSettings(git_folder, file);
    if (!keys.ok()) return keys.error();
    for (const std::string& key : *keys) {
      taken.push_back("the setting " + key + " of the team's repository");
    }
  }
  return taken;
}

std::string nestedRepositoriesNote(const std::vector<std::string>& taken_out) {
  if (taken_out.empty()) return "";
  return "Before the commit, what would let git run a program was taken out of the work tree "
         "(a nested repository never reaches a release): " +
         platform::Join(taken_out, "; ") + ".";
}

}  // namespace devuvovidu
