// Approving a gate: the user's word, bound to the exact content it
// approves. One hold of the store covers the checks, a scoped spec's
// fingerprints, a flexible release's apply and the write.
#include <algorithm>

#include "devuvovidu/status.h"
#include "devuvovidu/store.h"
#include "platform/text.h"

namespace devuvovidu {
namespace {

// Only existence matters here, so the scan stops at the first artifact of the kind and several of
// one kind count the same as one.
bool HasKind(const State& state, std::string_view kind) {
  return std::any_of(state.artifacts.begin(), state.artifacts.end(),
                     [&](const Artifact& a) { return a.kind == kind; });
}

// The text entries of a list member; other elements and other types count
// for nothing.
std::vector<std::string> Texts(const platform::Json& content, const char* key) {
  std::vector<std::string> out;
  auto it = content.find(key);
  // A missing key gives the same empty result as an empty list, so a brief without open_questions
  // passes the design gate and a task without read or write adds no paths.
  if (it == content.end() || !it->is_array()) return out;
  for (const platform::Json& e : *it) {
    if (e.is_string()) out.push_back(e.get<std::string>());
  }
  return out;
}

}  // namespace

// The caller passes the hash it was shown in expected, and the approval goes through only while
// the gate still has that hash. The answer is a fresh status read taken after the write. Each
// refusal returns before SetApproval and Persist.
platform::Result<devuvovidu::Status> Store::Approve(std::string_view gate,
                                                    std::string_view expected) {
  if (platform::Status key = ApprovalKeyStatus(); !key.ok()) return key.error();
  devuvovidu::Status answer;
  platform::Status done = Locked([&](State& state) -> platform::Status {
    // Reading the status from the held state makes the hashes compared below belong to the same
    // state that is written later.
    platform::Result<devuvovidu::Status> status = Status(&state);
    if (!status.ok()) return status.error();
    const bool known = std::find(std::begin(kGates), std::end(kGates), gate) != std::end(kGates);
    auto current = status->gates.find(std::string(gate));
    // The end check must come before current->second is read. An unknown gate and an outdated hash
    // get the same message.
    if (!known || current == status->gates.end() || current->second != expected) {
      return platform::Error::New("approval is stale; review the current revision first");
    }

    if (gate == "design") {
      if (!HasKind(state, "brief") || !HasKind(state, "design")) {
        return platform::Error::New("brief and design are required");
      }
      for (const Artifact& a : state.artifacts) {
        if (a.kind != "brief") continue;
        platform::Result<platform::Json> content = Content(a);
        if (!content.ok()) return content.error();
        if (!Texts(*content, "open_questions").empty()) {
          return platform::Error::New("resolve brief open questions before design approval");
        }
      }
    } else if (!status->errors.empty() || !GateApproved(state, status->gates, "design")) {
      // This branch also covers a plan without errors whose design is unapproved; the joined list
      // is then empty and the message ends after the colon.
      return platform::Error::New("resolve readiness errors and approve design first: " +
                                  platform::Join(status->errors, "; "));
    }

    if (gate == "release") {
      if (!GateApproved(state, status->gates, "spec") || !HasKind(state, "release")) {
        return platform::Error::New("release requires approved spec and release artifact");
      }
      for (const Artifact& a : state.artifacts) {
        if (a.kind != "task") continue;
        auto run = state.runs.find(a.id);
        if (run == state.runs.end() || run->second.status != "passed") {
          return platform::Error::New("release requires passing tasks");
        }
      }
    }

    if (gate == "spec") {
      // Cleared first so that paths from an earlier plan don't linger. In flexible mode the map
      // stays empty.
      state.files.clear();
      if (!IsFlexible(state)) {
        for (const Artifact& a : state.artifacts) {
          if (a.kind != "task") continue;
          platform::Result<platform::Json> content = Content(a);
          if (!content.ok()) return content.error();
          std::vector<std::string> paths = Texts(*content, "read");
          std::vector<std::string> writes = Texts(*content, "write");
          // A path that is both read and written is hashed twice but keeps one entry, since the
          // path is the key.
          paths.insert(paths.end(), writes.begin(), writes.end());
          for (const std::string& path : paths) {
            platform::Result<std::string> fingerprint = FileHash(path);
            if (!fingerprint.ok()) return fingerprint.error();
            state.files[path] = *fingerprint;
          }
        }
      }
      // The previous approval has to be looked up before SetApproval replaces it; afterwards the
      // two hashes would match for a changed plan too.
      auto approved = state.approvals.find("spec");
      if (approved != state.approvals.end() && approved->second == expected) {
        // The same plan again: review and retry with fresh attempts.
        for (auto& [id, run] : state.runs) {
          if (run.status == "passed") continue;
          run.attempts = 0;
          run.qa_repair_rounds = 0;
          run.recovery.reset();
        }
      } else {
        // For a different plan even passed runs are dropped, so its tasks start without results.
        state.runs.clear();
      }
    }

    if (gate == "release" && IsFlexible(state)) {
      // A lease lost to another operation must not lead to project files
      // being written that the state will never record.
      if (platform::Status held = HoldsLease(); !held.ok()) return held;
      if (recovered_release_ != expected) {
        if (platform::Status applied = ApplyExecution(state, expected); !applied.ok()) {
          return applied;
        }
      }
    }

    // Finishing a cut-off apply of this release at the start of this hold
    // recorded this approval already.
    if (gate != "release" || recovered_release_.empty() || recovered_release_ != expected) {
      if (platform::Status s = SetApproval(state, gate, expected); !s.ok()) return s;
      // Raised before Persist so that the stored state carries the new number.
      state.revision += 1;
      if (platform::Status s = Persist(state); !s.ok()) return s;
      // The apply record goes only once the approval is stored. Its result is ignored because a
      // failed drop doesn't undo that approval.
      if (gate == "release") {
        if (options_.apply_step) options_.apply_step("saved");
        (void)DropApplyRecord();
      }
    }
    platform::Result<devuvovidu::Status> after = Status(&state);
    if (!after.ok()) return after.error();
    answer = std::move(*after);
    return platform::OkStatus();
  });
  if (!done.ok()) return done.error();
  return answer;
}

}  // namespace devuvovidu
