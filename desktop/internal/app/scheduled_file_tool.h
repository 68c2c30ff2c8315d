// The write and edit tools of a scheduled run that may change files.
//
// A scheduled run has nobody to ask, so the user grants a task, when saving
// it, the right to change files inside its folder. This tool takes the place
// of the ordinary "write" and "edit" tools for such a run: the model sees
// the replaced tool's definition unchanged, but every lookup, read, folder
// creation, create, rename and remove goes through a handle rooted at the
// task folder (platform/rooted_dir.h), so no path or link can reach outside
// it. Each file is replaced atomically: the new bytes go to a temporary file
// ".quarnel-task-<uuid>" beside the target, synced, then renamed over it; a
// reader never sees a partly written file and a failure leaves no temporary
// file behind. New files get mode 0644 and new folders 0755; an existing
// file keeps its permission bits.
//
// Files inside a ".git" or ".quarnel" folder (any path element of that name,
// in any letter case, also where an inner link leads there) are refused: an
// unattended run must not be able to plant a git hook or rewrite the
// program's own records.
//
// Execute fails only with the context's error; every other failure is an
// error result with one of the k* texts below, meant for the model.
//
// The tool has no lock: the agent runs one tool call at a time.
#ifndef VARNOC_DESKTOP_INTERNAL_APP_SCHEDULED_FILE_TOOL_H_
#define VARNOC_DESKTOP_INTERNAL_APP_SCHEDULED_FILE_TOOL_H_

#include <memory>
#include <string>
#include <string_view>

#include "internal/tools/tool.h"
#include "platform/context.h"
#include "platform/result.h"
#include "platform/rooted_dir.h"

namespace app {

inline constexpr char kScheduledNeedPath[] = "Provide a file path inside the selected task folder.";
inline constexpr char kScheduledOutside[] = "The file must be inside the selected task folder.";
inline constexpr char kScheduledInaccessible[] =
    "The file must be accessible inside the selected task folder.";
inline constexpr char kScheduledNotRegular[] =
    "Scheduled file writes require a regular file inside the selected folder.";
inline constexpr char kScheduledProtectedFolder[] =
    "Scheduled file writes cannot change files inside .git or .quarnel folders.";
inline constexpr char kScheduledHooksFolder[] =
    "Scheduled file writes cannot change the Git hooks folder that core.hooksPath names.";
inline constexpr char kScheduledCannotRead[] =
    "Could not read the file inside the selected task folder.";
inline constexpr char kScheduledEditNewFile[] = "Read an existing file before editing it.";
inline constexpr char kScheduledEditNotOnce[] =
    "The old text must appear exactly once. Read the file before retrying.";
inline constexpr char kScheduledCannotMakeDirs[] =
    "Could not create directories inside the selected task folder.";
inline constexpr char kScheduledCannotCreate[] =
    "Could not create a file inside the selected task folder.";
inline constexpr char kScheduledCannotWrite[] = "Could not save the scheduled task file.";
inline constexpr char kScheduledCannotRename[] =
    "Could not save the file inside the selected task folder.";
// The prefix of the temporary files; a new UUID follows.
inline constexpr char kScheduledTempPrefix[] = ".quarnel-task-";

class scheduledFileTool : public tools::Tool {
 public:
  // `root` is the task folder's handle, shared with the turn that opened
  // it; `workspace` is the same folder's absolute path with its links
  // resolved (Root() of the turn's tools::Workspace); `definition` is the
  // replaced tool's, whose name ("write" or "edit") picks the behaviour.
  scheduledFileTool(std::shared_ptr<const platform::RootedDir> root, std::string workspace,
                    tools::Definition definition);

  tools::Definition GetDefinition() const override { return definition_; }

  // Arguments: {"path", "content"} for write, {"path", "old", "new"} for
  // edit; unknown members are ignored. Success: "Saved %s (%d bytes)." with
  // the display path ("/"-separated, relative to the folder) and the new
  // length, the line diff of the file and the display path as diff target.
  platform::Result<tools::Result> Execute(const platform::Context& ctx,
                                          std::string_view arguments) override;

 private:
  std::shared_ptr<const platform::RootedDir> root_;
  std::string workspace_;
  tools::Definition definition_;
};

// The path of a tool argument relative to the task folder `workspace`,
// cleaned, or empty when it lies outside (kScheduledOutside). An absolute
// path has the links of its deepest existing folder resolved first.
std::string scheduledRelativePath(std::string_view workspace, std::string_view path);

// The folder that git's core.hooksPath names for the repository of
// `workspace` (as git itself reads its settings: the repository's, the
// user's, the system's, their includes), relative to `workspace` and
// cleaned; "." when it is the folder itself, empty when it is not set or
// lies outside. A file written there would run at the next commit or merge,
// so the tool refuses writes below it (kScheduledHooksFolder).
std::string scheduledHooksFolder(std::string_view workspace);

}  // namespace app

#endif  // VARNOC_DESKTOP_INTERNAL_APP_SCHEDULED_FILE_TOOL_H_
