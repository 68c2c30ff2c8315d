#include "desktop/internal/app/scheduled_file_tool.h"

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

#include "devuvovidu/git.h"
#include "internal/diff/diff.h"
#include "internal/tools/workspace.h"
#include "platform/crypto.h"
#include "platform/files.h"
#include "platform/json.h"
#include "platform/process.h"
#include "platform/text.h"

namespace app {
namespace {

struct ScheduledFileArgs {
  std::string path;
  std::string content;
  std::string old_text;
  std::string new_text;
};

// Decodes the call's object; members of the wrong type fail the decode,
// unknown ones are ignored.
bool DecodeArgs(std::string_view arguments, ScheduledFileArgs* out) {
  platform::Result<platform::Json> parsed = platform::ParseJson(arguments);
  if (!parsed.ok()) return false;
  if (parsed->is_null()) return true;
  if (!parsed->is_object()) return false;
  const std::pair<const char*, std::string*> fields[] = {{"path", &out->path},
                                                         {"content", &out->content},
                                                         {"old", &out->old_text},
                                                         {"new", &out->new_text}};
  for (const auto& [key, dest] : fields) {
    auto it = parsed->find(key);
    if (it == parsed->end() || it->is_null()) continue;
    if (!it->is_string()) return false;
    *dest = it->get<std::string>();
  }
  return true;
}

std::vector<std::string_view> Elements(std::string_view path) {
  std::vector<std::string_view> out;
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    if (end > start) out.push_back(path.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

bool IsProtectedFolderName(std::string_view elem) {
  std::string lower = platform::ToLowerASCII(elem);
  return lower == ".git" || lower == ".quarnel";
}

bool TouchesProtectedFolder(std::string_view path) {
  for (std::string_view elem : Elements(path)) {
    if (IsProtectedFolderName(elem)) return true;
  }
  return false;
}

// Lexical relative path from `base` to `target`, both absolute and clean.
std::string RelativeTo(std::string_view base, std::string_view target) {
  std::vector<std::string_view> from = Elements(base);
  std::vector<std::string_view> to = Elements(target);
  size_t common = 0;
  while (common < from.size() && common < to.size() && from[common] == to[common]) ++common;
  std::string out;
  for (size_t i = common; i < from.size(); ++i) out += out.empty() ? ".." : "/..";
  for (size_t i = common; i < to.size(); ++i) {
    if (!out.empty()) out += '/';
    out += to[i];
  }
  return out.empty() ? "." : out;
}

std::string RealPath(const std::string& path) {
  char* real = ::realpath(path.c_str(), nullptr);
  if (real == nullptr) return "";
  std::string out(real);
  std::free(real);
  return out;
}

size_t CountOccurrences(std::string_view text, std::string_view needle) {
  size_t count = 0;
  for (size_t pos = text.find(needle); pos != std::string_view::npos;
       pos = text.find(needle, pos + needle.size())) {
    ++count;
  }
  return count;
}

platform::Status WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return platform::ErrnoError("write", errno);
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return platform::OkStatus();
}

// Removes the temporary file when the call ends before the rename.
class TempFileCleanup {
 public:
  TempFileCleanup(const platform::RootedDir& root, std::string path)
      : root_(root), path_(std::move(path)) {}
  ~TempFileCleanup() {
    if (!path_.empty()) (void)root_.Remove(path_);
  }
  void Installed() { path_.clear(); }

 private:
  const platform::RootedDir& root_;
  std::string path_;
};

// Runs git in `dir` with `args` and the process's environment; the trimmed
// output of a run that exits 0, else empty.
std::string GitAnswer(std::string_view dir, const std::vector<std::string>& args) {
  std::vector<std::string> env = platform::CurrentEnvironment();
  const std::string git = devuvovidu::FindOnPath("git", env);
  if (git.empty()) return "";
  platform::ProcessSpec spec;
  spec.program = git;
  // Read the settings of a folder owned by someone else too: this only reads.
  // No file-system monitor a repository names runs for it.
  spec.args = {"-C", std::string(dir), "-c", "safe.directory=*", "-c", "core.fsmonitor=false"};
  spec.args.insert(spec.args.end(), args.begin(), args.end());
  spec.env = std::move(env);
  spec.keep_head = 4096;
  platform::Result<platform::ProcessOutcome> run = platform::RunProcess(platform::Context(), spec);
  if (!run.ok() || run->exit_code != 0) return "";
  return std::string(platform::TrimSpace(run->output));
}

// True when `rel` (cleaned, relative) is `folder` or lies below it.
bool Below(std::string_view rel, std::string_view folder) {
  if (folder.empty()) return false;
  if (folder == ".") return true;
  return rel == folder || (rel.size() > folder.size() && rel.substr(0, folder.size()) == folder &&
                           rel[folder.size()] == '/');
}

}  // namespace

std::string scheduledHooksFolder(std::string_view workspace) {
  std::string hooks = GitAnswer(workspace, {"config", "--path", "--get", "core.hooksPath"});
  if (hooks.empty()) return "";
  if (hooks.front() != '/') {
    // A relative setting is taken from the top of the working tree, where
    // git runs its hooks.
    std::string top = GitAnswer(workspace, {"rev-parse", "--show-toplevel"});
    if (top.empty()) top = std::string(workspace);
    hooks = top + "/" + hooks;
  }
  std::string rel = scheduledRelativePath(workspace, tools::CleanPath(hooks));
  if (rel.empty()) {
    // The task folder itself, or a folder outside it.
    std::string real_ws = RealPath(std::string(workspace));
    std::string real_hooks = RealPath(tools::CleanPath(hooks));
    if (!real_ws.empty() && real_ws == real_hooks) return ".";
    return "";
  }
  return rel;
}

std::string scheduledRelativePath(std::string_view workspace, std::string_view path) {
  std::string p(path);
  if (!p.empty() && p.front() == '/') {
    // The deepest folder of the path that exists decides where it leads;
    // the missing rest is taken as written.
    std::string cur = platform::DirName(tools::CleanPath(p));
    std::string tail = platform::BaseName(tools::CleanPath(p));
    for (;;) {
      std::string real = RealPath(cur);
      if (!real.empty()) {
        p = tools::CleanPath(real + "/" + tail);
        break;
      }
      std::string up = platform::DirName(cur);
      if (up == cur) break;
      tail = platform::BaseName(cur) + "/" + tail;
      cur = up;
    }
    p = RelativeTo(tools::CleanPath(workspace), tools::CleanPath(p));
  }
  std::string clean = tools::CleanPath(p);
  if (clean == "." || clean == ".." || clean.rfind("../", 0) == 0) return "";
  return clean;
}

scheduledFileTool::scheduledFileTool(std::shared_ptr<const platform::RootedDir> root,
                                     std::string workspace, tools::Definition definition)
    : root_(std::move(root)),
      workspace_(std::move(workspace)),
      definition_(std::move(definition)) {}

platform::Result<tools::Result> scheduledFileTool::Execute(const platform::Context& ctx,
                                                           std::string_view arguments) {
  if (ctx.Done()) return ctx.Err();
  ScheduledFileArgs args;
  if (!DecodeArgs(arguments, &args) || platform::TrimSpace(args.path).empty()) {
    return tools::Error(kScheduledNeedPath);
  }
  std::string rel = scheduledRelativePath(workspace_, args.path);
  if (rel.empty()) return tools::Error(kScheduledOutside);
  if (TouchesProtectedFolder(rel)) return tools::Error(kScheduledProtectedFolder);
  const platform::RootedDir& root = *root_;
  std::string dir = platform::DirName(rel);
  if (dir == ".") dir.clear();
  // An inner link may lead into a protected folder under another name.
  platform::Result<std::string> located = root.Locate(dir);
  if (located.ok() && TouchesProtectedFolder(*located)) {
    return tools::Error(kScheduledProtectedFolder);
  }
  // Git runs what lies in the hooks folder that core.hooksPath names.
  if (std::string hooks = scheduledHooksFolder(workspace_); !hooks.empty()) {
    std::string located_rel = located.ok() ? tools::CleanPath(*located) : std::string();
    if (located_rel.empty()) located_rel = ".";
    std::string target = located.ok() ? tools::CleanPath(located_rel + "/" + platform::BaseName(rel))
                                      : rel;
    if (Below(rel, hooks) || Below(target, hooks)) return tools::Error(kScheduledHooksFolder);
  }

  std::string old_content;
  mode_t mode = 0644;
  bool is_new = false;
  platform::Result<struct stat> st = root.Lstat(rel);
  if (!st.ok()) {
    if (!platform::IsNotExist(st.error())) return tools::Error(kScheduledInaccessible);
    is_new = true;
  } else if (!S_ISREG(st->st_mode)) {
    return tools::Error(kScheduledNotRegular);
  } else {
    platform::Result<std::string> read = root.ReadFile(rel);
    if (!read.ok()) return tools::Error(kScheduledCannotRead);
    old_content = std::move(*read);
    mode = st->st_mode & 0777;
  }

  std::string new_content;
  if (definition_.name == "edit") {
    if (is_new) return tools::Error(kScheduledEditNewFile);
    if (args.old_text.empty() || CountOccurrences(old_content, args.old_text) != 1) {
      return tools::Error(kScheduledEditNotOnce);
    }
    size_t at = old_content.find(args.old_text);
    new_content =
        old_content.substr(0, at) + args.new_text + old_content.substr(at + args.old_text.size());
  } else {
    new_content = args.content;
  }

  if (!root.MakeDirs(dir, 0755).ok()) return tools::Error(kScheduledCannotMakeDirs);
  std::string temp = (dir.empty() ? "" : dir + "/") + kScheduledTempPrefix + platform::NewUUID();
  platform::Result<platform::UniqueFd> fd = root.CreateFile(temp, mode);
  if (!fd.ok()) return tools::Error(kScheduledCannotCreate);
  TempFileCleanup cleanup(root, temp);
  bool saved = WriteAll(fd->get(), new_content).ok() && ::fsync(fd->get()) == 0;
  saved = fd->Reset().ok() && saved;
  if (!saved) return tools::Error(kScheduledCannotWrite);
  if (ctx.Done()) return ctx.Err();
  if (!root.Rename(temp, rel).ok()) return tools::Error(kScheduledCannotRename);
  cleanup.Installed();

  tools::Result result = tools::Text(fmt::format("Saved {} ({} bytes).", rel, new_content.size()));
  result.diff = diff::Lines(old_content, new_content);
  result.diff_target = rel;
  return result;
}

}  // namespace app
