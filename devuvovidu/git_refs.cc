/*
 * Accepts a stored git name or path only when the whole value has one of the known forms. The
 * Valid functions take a value apart at its fixed pieces and hand what is left to AllDigits or
 * TaskAndNumber; the Check functions turn a refusal into an error that quotes the value.
 * CheckExecution applies them to one record and answers the first failure.
 */
#include "devuvovidu/git_refs.h"

#include <re2/re2.h>

#include "devuvovidu/patterns.h"
#include "platform/text.h"

namespace devuvovidu {
namespace {

// Empty is refused, which is what rejects "team-" and "execution//worktree".
bool AllDigits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

bool TaskId(std::string_view s) {
  return RE2::FullMatch(re2::StringPiece(s.data(), s.size()), SlugPattern());
}

// "<task id>-<digits>": the digits follow the last hyphen, since a task id
// may itself end in digits.
bool TaskAndNumber(std::string_view s) {
  // "api-v2-17" splits into the task id "api-v2" and the number "17". For "-17" the task id is
  // empty and the slug pattern refuses it.
  size_t dash = s.rfind('-');
  if (dash == std::string_view::npos) return false;
  return TaskId(s.substr(0, dash)) && AllDigits(s.substr(dash + 1));
}

platform::Status BadReference(std::string_view value) {
  return platform::Errorf("team state holds an invalid git reference: {}", value);
}

platform::Status BadPath(std::string_view value) {
  return platform::Errorf("team state holds an invalid workspace path: {}", value);
}

}  // namespace

bool ValidCommit(std::string_view commit) {
  if (commit.size() != 40 && commit.size() != 64) return false;
  for (char c : commit) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

bool ValidBranch(std::string_view branch) {
  if (platform::StartsWith(branch, "team-")) return AllDigits(branch.substr(5));
  if (platform::StartsWith(branch, "task-")) return TaskAndNumber(branch.substr(5));
  return false;
}

bool ValidExecutionPath(std::string_view path) {
  constexpr std::string_view kPrefix = "execution/";
  constexpr std::string_view kSuffix = "/worktree";
  if (!platform::StartsWith(path, kPrefix) || !platform::EndsWith(path, kSuffix)) return false;
  // "execution/worktree" passes both tests above because the prefix and the suffix share its one
  // slash. It has 18 characters where the two need 19, so without this line the unsigned
  // subtraction below would wrap around.
  if (path.size() < kPrefix.size() + kSuffix.size()) return false;
  // For "execution/17/worktree" the middle is 21 - 10 - 9 = 2 characters, "17". Any further slash
  // or ".." lands in this middle and fails as a non-digit.
  return AllDigits(path.substr(kPrefix.size(), path.size() - kPrefix.size() - kSuffix.size()));
}

bool ValidWorkerPath(std::string_view path) {
  constexpr std::string_view kPrefix = "execution/";
  constexpr std::string_view kWorkers = "/workers/";
  if (!platform::StartsWith(path, kPrefix)) return false;
  std::string_view rest = path.substr(kPrefix.size());
  size_t slash = rest.find('/');
  if (slash == std::string_view::npos || !AllDigits(rest.substr(0, slash))) return false;
  // Keeps the slash, since kWorkers begins with one.
  rest = rest.substr(slash);
  if (!platform::StartsWith(rest, kWorkers)) return false;
  return TaskAndNumber(rest.substr(kWorkers.size()));
}

platform::Status CheckCommit(std::string_view commit) {
  return ValidCommit(commit) ? platform::OkStatus() : BadReference(commit);
}

platform::Status CheckBranch(std::string_view branch) {
  return ValidBranch(branch) ? platform::OkStatus() : BadReference(branch);
}

platform::Status CheckExecutionPath(std::string_view path) {
  return ValidExecutionPath(path) ? platform::OkStatus() : BadPath(path);
}

platform::Status CheckWorkerPath(std::string_view path) {
  return ValidWorkerPath(path) ? platform::OkStatus() : BadPath(path);
}

// The path, branch and base commit are required, while an empty commit or applied commit means not
// set and is skipped.
platform::Status CheckExecution(const ExecutionWorkspace& execution) {
  if (platform::Status s = CheckExecutionPath(execution.path); !s.ok()) return s;
  // ValidBranch alone would also let a worker's "task-" branch through.
  if (!platform::StartsWith(execution.branch, "team-") || !ValidBranch(execution.branch)) {
    return BadReference(execution.branch);
  }
  if (platform::Status s = CheckCommit(execution.base_commit); !s.ok()) return s;
  if (!execution.commit.empty()) {
    if (platform::Status s = CheckCommit(execution.commit); !s.ok()) return s;
  }
  if (!execution.applied_commit.empty()) {
    if (platform::Status s = CheckCommit(execution.applied_commit); !s.ok()) return s;
  }
  return platform::OkStatus();
}

}  // namespace devuvovidu
