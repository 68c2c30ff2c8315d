#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "devuvovidu/contract.h"
#include "devuvovidu/file_io.h"
#include "devuvovidu/flexible.h"
#include "devuvovidu/paths.h"
#include "devuvovidu/readiness.h"
#include "devuvovidu/store.h"
#include "platform/files.h"

namespace devuvovidu {
namespace {

using platform::Error;

constexpr size_t kMaxArtifactBytes = 200000;
constexpr size_t kMaxArtifacts = 128;
constexpr size_t kMaxTasks = 64;

// Research reports and evidence are what research finds, not the plan: they
// are kept beyond the artifact cap and change no run.
bool IsFinding(std::string_view kind, std::string_view id) {
  return kind == "evidence" || IsResearchReport(kind, id);
}

}  // namespace

platform::Result<devuvovidu::Status> Store::Save(std::string_view kind, std::string_view id,
                                                 platform::Json content) {
  // A state persisted without the key would lose every approval for good.
  if (platform::Status key = ApprovalKeyStatus(); !key.ok()) return key.error();
  devuvovidu::Status answer;
  platform::Status done = Locked([&](State& state) -> platform::Status {
    if (platform::WriteJson(content).size() > kMaxArtifactBytes) {
      return Error::New("artifact exceeds 200 KB; split contracts");
    }
    bool exists = false;
    size_t counted = 0;
    size_t other_tasks = 0;
    for (const Artifact& a : state.artifacts) {
      if (a.kind == kind && a.id == id) exists = true;
      if (!IsFinding(a.kind, a.id)) ++counted;
      if (a.kind == "task" && a.id != id) ++other_tasks;
    }
    if (counted >= kMaxArtifacts && !exists && !IsFinding(kind, id)) {
      return Error::New("beta supports 128 artifacts per project");
    }
    if (kind == "task" && other_tasks >= kMaxTasks) {
      return Error::New("split release into at most 64 tasks");
    }
    if (state.execution_mode == "flexible") {
      normalizeBrief(kind, content);
      if (platform::Status s = validateFlexible(kind, id, content); !s.ok()) return s;
    } else if (platform::Status s = validate(kind, id, content); !s.ok()) {
      return s;
    }
    Artifact entry;
    entry.kind = std::string(kind);
    entry.id = std::string(id);
    platform::Result<std::string> folder = Path("artifacts");
    if (!folder.ok()) return folder.error();
    if (platform::Status s = platform::MakeDirs(*folder, 0700); !s.ok()) return s;
    const std::string bytes = platform::WriteJsonIndented(content, 2) + "\n";
    // A file already at the next name is a save that a crash cut off
    // before its state was written: its revision was never stored, so no
    // entry names it. The revision moves past it; the file stays as it is.
    for (;;) {
      state.revision += 1;
      entry.path = "artifacts/" + entry.kind + "-" + entry.id + "-" +
                   std::to_string(state.revision) + ".json";
      platform::Result<std::string> path = Path(entry.path);
      if (!path.ok()) return path.error();
      platform::Status created = WriteNewFile(*path, bytes, 0600);
      if (created.ok()) break;
      if (!platform::IsExist(created.error())) return created;
    }
    entry.hash = hash(bytes);
    auto summary = content.find("summary");
    if (summary != content.end() && summary->is_string())
      entry.summary = summary->get<std::string>();
    entry.revision = state.revision;
    std::erase_if(state.artifacts, [&](const Artifact& a) { return a.kind == kind && a.id == id; });
    state.artifacts.push_back(std::move(entry));
    if (kind != "release" && !IsFinding(kind, id)) {
      for (auto& [task, run] : state.runs) run.status = "stale";
    }
    if (platform::Status s = Persist(state); !s.ok()) return s;
    answer = ComputeStatus(*this, state);
    return platform::OkStatus();
  });
  if (!done.ok()) return done.error();
  return answer;
}

}  // namespace devuvovidu
