/*
 * Runs the glob tool: decodes the pattern, walks the workspace in parallel and returns a sorted,
 * capped list of paths. Each folder is one pool task that carries its own pattern state, steps it
 * once per entry and queues only those subfolders where a match is still possible. Tasks share
 * just the result list, which a mutex guards.
 */
#include <fcntl.h>

#include <algorithm>
#include <memory>
#include <mutex>

#include "internal/tools/args.h"
#include "internal/tools/bound.h"
#include "internal/tools/glob_match.h"
#include "internal/tools/schema.h"
#include "internal/tools/search_tools.h"
#include "internal/tools/walk.h"
#include "platform/text.h"

namespace tools {

namespace {

// One parallel walk that collects the matching display paths.
class GlobWalk {
 public:
  GlobWalk(const platform::Context& ctx, const GlobPattern& pattern)
      : pattern_(pattern), pool_(ctx, TaskPool::DefaultThreads()) {}

  // Good for one call, since the results are moved out. Reading found_ without the lock relies on
  // Wait having returned.
  std::vector<std::string> Run(const std::string& root) {
    GlobPattern::State start = pattern_.Start();
    if (pattern_.CanContinue(start)) {
      pool_.Push([this, root, start] { Folder(root, "", start); });
      pool_.Wait();
    }
    return std::move(found_);
  }

  bool stopped() const { return pool_.stopped(); }

 private:
  void Folder(const std::string& abs, const std::string& shown, const GlobPattern::State& state) {
    std::vector<FolderEntry> entries;
    // A folder that can't be listed is skipped, and the walk goes on.
    if (!ListFolder(AT_FDCWD, abs, &entries)) return;
    std::vector<std::string> matched;
    std::vector<std::function<void()>> subfolders;
    GlobPattern::State next;
    for (FolderEntry& e : entries) {
      if (pool_.stopped()) return;
      pattern_.Step(state, e.name, &next);
      std::string child = shown.empty() ? e.name : shown + "/" + e.name;
      if (e.kind == EntryKind::kFolder) {
        if (!pattern_.CanContinue(next)) continue;
        // The task owns copies of its path and state, because `next` is overwritten by the next
        // entry and this call may have returned before it runs.
        subfolders.push_back([this, abs = abs + "/" + e.name, child = std::move(child),
                              next]() mutable { Folder(abs, child, next); });
      } else if (pattern_.Accepts(next)) {
        matched.push_back(std::move(child));
      }
    }
    // Matches are gathered locally first, so the lock is taken at most once per folder.
    if (!matched.empty()) {
      std::lock_guard lock(mu_);
      for (std::string& m : matched) found_.push_back(std::move(m));
    }
    pool_.PushAll(std::move(subfolders));
  }

  const GlobPattern& pattern_;
  std::mutex mu_;
  std::vector<std::string> found_;
  TaskPool pool_;  // last: its threads stop before the rest goes away
};

}  // namespace

Definition GlobTool::GetDefinition() const {
  return Definition{
      "glob",
      fmt::format("Find files by path pattern. Supports ** to match across directories, for "
                  "example {}. Results are sorted and relative to the workspace root.",
                  kGlobExample),
      ObjectSchema({{"pattern", "string",
                     fmt::format("Glob pattern, for example {}.", kGlobExample), true}}),
      false, true};
}

platform::Result<Result> GlobTool::Execute(const platform::Context& ctx,
                                           std::string_view arguments) {
  std::string pattern;
  platform::Status decoded = DecodeArgs(arguments, {{"pattern", &pattern}});
  if (!decoded.ok()) return Error(BadArguments("glob", decoded.error().text()));
  // Trimming serves only this test; the pattern is compiled with its spaces.
  if (platform::TrimSpace(pattern).empty()) return Error("glob: a pattern is required.");

  GlobPattern compiled(pattern);
  std::vector<std::string> found;
  {
    GlobWalk walk(ctx, compiled);
    found = walk.Run(ws_.Root());
  }
  // Checked before the results are used, so a cancelled walk doesn't pass off a partial list as
  // complete.
  if (ctx.Done()) return ctx.Err();
  if (found.empty()) return Text(fmt::format("No files match {}.", platform::Quote(pattern)));

  Omitted omitted{std::string(kOmittedNone), 0, "items"};
  if (found.size() > static_cast<size_t>(kMaxGlobItems)) {
    // Tasks finish in no fixed order, so sorting decides which paths are kept. Only the kept front
    // needs full order.
    std::partial_sort(found.begin(), found.begin() + kMaxGlobItems, found.end());
    // Counted before the resize below, which would make the difference zero.
    omitted = Omitted{std::string(kOmittedExact),
                      static_cast<int64_t>(found.size()) - kMaxGlobItems, "items"};
    found.resize(kMaxGlobItems);
  } else {
    std::sort(found.begin(), found.end());
  }
  Result r = Text(JoinNotice(platform::Join(found, "\n"), omitted));
  r.omitted = omitted;
  return r;
}

}  // namespace tools
