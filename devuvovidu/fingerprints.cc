/*
 * Serves two needs: comparing the source of a work tree over time, and reporting what a worker
 * did. For the first, a filtered listing of path and hash is either folded into one fingerprint or
 * compared with another listing path by path. For the second, captureWorkerAction shortens a tool
 * call and its result into a record, and budgetHandoff picks one record from the run's list, which
 * it takes to be ordered oldest first.
 */
#include "devuvovidu/fingerprints.h"

#include <fmt/format.h>

#include <algorithm>

#include "devuvovidu/paths.h"
#include "devuvovidu/truncate.h"
#include "internal/tools/bound.h"
#include "platform/json.h"
#include "platform/text.h"

namespace devuvovidu {
namespace {

constexpr size_t kActionTargetBytes = 1024;
constexpr int kActionOutputHead = 2400;
constexpr int kActionOutputTail = 1200;

std::string ReplaceAll(std::string text, std::string_view from, std::string_view to) {
  // An empty `from` would match at every position without moving `pos`, and the loop would not
  // end.
  if (from.empty()) return text;
  std::string out;
  size_t pos = 0;
  for (size_t hit; (hit = text.find(from, pos)) != std::string::npos; pos = hit + from.size()) {
    out.append(text, pos, hit - pos);
    out += to;
  }
  out.append(text, pos, std::string::npos);
  return out;
}

}  // namespace

bool recoveryRuntimeFile(std::string_view path) {
  std::string_view last =
      path.substr(path.rfind('/') == std::string_view::npos ? 0 : path.rfind('/') + 1);
  // Comes before the folder test, which would otherwise claim storage/logs/.gitignore as a
  // generated file.
  if (last == ".gitignore") return false;
  static constexpr std::string_view kFolders[] = {"storage/logs/", "storage/framework/cache/",
                                                  "storage/framework/sessions/",
                                                  "storage/framework/views/", "bootstrap/cache/"};
  for (std::string_view folder : kFolders) {
    if (platform::StartsWith(path, folder)) return true;
  }
  // The dash admits companions such as database.sqlite-journal but not database.sqlite3.
  return path == "database/database.sqlite" ||
         platform::StartsWith(path, "database/database.sqlite-");
}

platform::Result<SourceMap> recoverySourceFiles(std::string_view folder) {
  platform::Result<SourceMap> files = sourceFiles(folder);
  if (!files.ok()) return files;
  // Only an "artisan" at the root counts. Without it, a path such as storage/logs/x may be real
  // source and stays in.
  const bool laravel = files->count("artisan") > 0;
  for (auto it = files->begin(); it != files->end();) {
    const std::string& path = it->first;
    if (path == ".phpunit.result.cache" || platform::StartsWith(path, ".phpunit.cache/") ||
        (laravel && recoveryRuntimeFile(path))) {
      // erase invalidates the iterator and returns the next one, so only the other branch
      // advances.
      it = files->erase(it);
    } else {
      ++it;
    }
  }
  return files;
}

std::string recoveryFingerprint(const SourceMap& files) {
  std::string text;
  // Paths are hashed along with digests, so renaming a file changes the fingerprint even if its
  // bytes stay the same.
  for (const auto& [path, digest] : files) {  // std::map: byte order
    text += path;
    text.push_back('\0');
    text += digest;
    text.push_back('\n');
  }
  return hash(text);
}

platform::Result<std::string> sourceHash(std::string_view folder) {
  platform::Result<SourceMap> files = recoverySourceFiles(folder);
  if (!files.ok()) return files.error();
  return recoveryFingerprint(*files);
}

std::vector<std::string> changedRecoveryFiles(const SourceMap& before, const SourceMap& after) {
  std::vector<std::string> out;
  // This pass finds changed and removed paths, the next only added ones, so no path is listed
  // twice. From {c:1} to {b:2} they collect c, then b; the sort gives b, c.
  for (const auto& [path, digest] : before) {
    auto it = after.find(path);
    if (it == after.end() || it->second != digest) out.push_back(path);
  }
  for (const auto& [path, digest] : after) {
    if (before.count(path) == 0) out.push_back(path);
  }
  std::sort(out.begin(), out.end());
  return out;
}

std::string resultText(const tools::Result& result) {
  std::string out;
  bool first = true;
  for (const session::Block& block : result.content) {
    if (block.type != session::kBlockText) continue;
    if (!first) out += '\n';
    out += block.text;
    first = false;
  }
  return out;
}

WorkerAction captureWorkerAction(std::string_view root, const session::Block& call,
                                 const tools::Result& result) {
  std::string target;
  // Arguments that do not parse, or lack a usable command and path, leave the target empty; the
  // action is still recorded.
  platform::Result<platform::Json> args = platform::ParseJson(call.arguments);
  if (args.ok() && args->is_object()) {
    auto command = args->find("command");
    auto path = args->find("path");
    if (command != args->end() && command->is_string() && !command->get<std::string>().empty()) {
      target = command->get<std::string>();
    } else if (path != args->end() && path->is_string()) {
      target = path->get<std::string>();
    }
  }
  // The root must be replaced first: "cd /work/tree && npm test" becomes "cd . && npm test", and
  // only then does the 8-byte prefix match and go.
  target = ReplaceAll(std::move(target), root, ".");
  if (platform::StartsWith(target, "cd . && ")) target.erase(0, 8);
  std::string output = ReplaceAll(resultText(result), root, ".");
  WorkerAction action;
  action.tool = call.name;
  // Cutting after the replacement spends the limit on the shortened text and cannot leave half a
  // root path at the end.
  action.target = truncate(target, kActionTargetBytes);
  action.output = tools::BoundText(output, kActionOutputHead, kActionOutputTail).text;
  action.failed = result.is_error;
  return action;
}

std::string budgetHandoff(const Run& run) {
  std::string out = fmt::format(
      "Worker reached its {}-step budget. Work is checkpointed on {} for coordinator diagnosis.",
      run.step_limit, run.branch);
  const std::vector<WorkerAction>& actions = run.recent_actions;
  // Searches backwards, so a success after the last failure does not hide that failure.
  for (auto it = actions.rbegin(); it != actions.rend(); ++it) {
    if (it->failed) {
      return out + "\nLatest failure: " + it->tool + " " + it->target + "\n" + it->output;
    }
  }
  if (!actions.empty()) {
    const WorkerAction& newest = actions.back();
    out += "\nLatest action: " + newest.tool + " " + newest.target + "\n" + newest.output;
  }
  return out;
}

}  // namespace devuvovidu
