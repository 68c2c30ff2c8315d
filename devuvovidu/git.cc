/*
 * Runs git with fixed settings and a filtered environment, and builds the commit step of a work
 * tree on top of that. gitCommand is the single way to git here: checkpoint goes through it for
 * each add, the commit and the final rev-parse, and stops at the first failure. Failures share one
 * text form, built by GitError.
 */
#include "devuvovidu/git.h"

#include <unistd.h>

#include <algorithm>

#include "devuvovidu/source_files.h"
#include "devuvovidu/tree_repos.h"
#include "devuvovidu/truncate.h"
#include "platform/files.h"
#include "platform/process.h"
#include "platform/text.h"

namespace devuvovidu {
namespace {

// How much of git's output an error keeps.
constexpr size_t kGitErrorOutput = 1500;
// Paths per "git add" command of a checkpoint.
constexpr size_t kAddBatch = 100;

// git's own variables of the caller's environment would point the commands
// at another repository, index or identity (GIT_DIR, GIT_WORK_TREE,
// GIT_INDEX_FILE, GIT_AUTHOR_NAME, GIT_CONFIG_PARAMETERS ...): none of them
// reaches the team's git.
std::vector<std::string> GitEnvironment() {
  // The two GIT_CONFIG_ entries are added after the loop, since the loop would drop them by their
  // prefix.
  std::vector<std::string> env;
  for (std::string& entry : workerEnvironment()) {
    if (!platform::StartsWith(entry, "GIT_")) env.push_back(std::move(entry));
  }
  env.emplace_back("GIT_CONFIG_NOSYSTEM=1");
  env.emplace_back("GIT_CONFIG_GLOBAL=/dev/null");
  return env;
}

// The cause is wrapped rather than written into the text, so a caller can still test for a
// cancellation with Is() while the text ends after the output.
platform::Error GitError(const std::vector<std::string>& args, std::string_view output,
                         platform::Error cause) {
  std::string text = "git " + platform::Join(args, " ") + ": " + truncate(output, kGitErrorOutput);
  if (!cause) return platform::Error::New(std::move(text));
  return platform::Error::Wrapping(std::move(text), std::move(cause));
}

}  // namespace

platform::Result<std::string> gitCommand(const platform::Context& ctx, std::string_view folder,
                                         const std::vector<std::string>& args) {
  // Checked before git is looked up, so a context that is already done starts no process.
  if (ctx.Done()) return GitError(args, "", ctx.Err());
  platform::ProcessSpec spec;
  spec.program = FindOnPath("git", platform::CurrentEnvironment());
  if (spec.program.empty())
    return GitError(args, "", platform::Error::New("git not found on PATH"));
  // These options belong to git itself and must stand before the subcommand, which is the first
  // element of `args`.
  spec.args = {"-C", std::string(folder),
               "-c", "user.name=" + std::string(kGitUserName),
               "-c", "user.email=" + std::string(kGitUserEmail),
               "-c", "commit.gpgsign=false",
               "-c", "core.hooksPath=/dev/null",
               "-c", "core.fsmonitor=false"};
  spec.args.insert(spec.args.end(), args.begin(), args.end());
  spec.env = GitEnvironment();
  platform::Result<platform::ProcessOutcome> run = platform::RunProcess(ctx, spec);
  if (!run.ok()) return GitError(args, "", run.error());
  if (run->killed) return GitError(args, run->output, ctx.Err());
  // No cause exists here: git ran to its end and its output is the explanation.
  if (run->exit_code != 0) return GitError(args, run->output, platform::Error());
  return std::string(platform::TrimSpace(run->output));
}

std::pair<platform::Context, platform::CancelFunc> gitFinishContext() {
  return platform::Context::WithTimeout(platform::Context::Background(), kGitFinishBound);
}

platform::Result<std::string> checkpoint(const platform::Context& ctx, std::string_view folder,
                                         std::string_view message,
                                         std::vector<std::string>* taken_out) {
  platform::Result<std::vector<std::string>> nested = takeOutNestedRepositories(ctx, folder);
  if (!nested.ok()) return nested.error();
  // Recorded before the later steps, so the caller learns what was taken out even when the add or
  // the commit fails.
  if (taken_out != nullptr) taken_out->insert(taken_out->end(), nested->begin(), nested->end());
  platform::Result<SourceMap> files = sourceFiles(folder);
  if (!files.ok()) return files.error();
  // Stages the deletions of tracked files. The adds below name only files from the listing, so a
  // deleted file would otherwise stay in the commit.
  if (auto r = gitCommand(ctx, folder, {"add", "--update"}); !r.ok()) return r.error();
  std::vector<std::string> paths;
  paths.reserve(files->size());
  for (const auto& [path, digest] : *files) paths.push_back(path);
  // 250 paths make three commands of 100, 100 and 50. An empty listing runs none, and the commit
  // still follows. "--" keeps a path that begins with "-" from being read as an option.
  for (size_t i = 0; i < paths.size(); i += kAddBatch) {
    std::vector<std::string> args = {"add", "--force", "--"};
    size_t end = std::min(paths.size(), i + kAddBatch);
    args.insert(args.end(), paths.begin() + static_cast<ptrdiff_t>(i),
                paths.begin() + static_cast<ptrdiff_t>(end));
    if (auto r = gitCommand(ctx, folder, args); !r.ok()) return r.error();
  }
  if (auto r = gitCommand(ctx, folder, {"commit", "--allow-empty", "-m", std::string(message)});
      !r.ok()) {
    return r.error();
  }
  return gitCommand(ctx, folder, {"rev-parse", "HEAD"});
}

}  // namespace devuvovidu
