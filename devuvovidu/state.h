// The team state of one project folder as stored in
// .quarnel/team/state.json, and its records.
//
// EncodeState writes the file's exact form: members in the order of the
// fields below, two spaces of indent, map keys sorted, "<", ">" and "&"
// escaped, members marked "omitted when empty" left out when empty, zero or
// false, and a final line feed. DecodeState reads it back; see Store::Load
// for what a stored state must hold.
#ifndef VARNOC_DEVUVOVIDU_STATE_H_
#define VARNOC_DEVUVOVIDU_STATE_H_

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/llm/usage.h"
#include "platform/json.h"
#include "platform/result.h"

namespace devuvovidu {

// Token totals of a run's or a diagnosis' model calls.
struct RunUsage {
  int64_t input_tokens = 0;  // uncached input + cache read + cache write
  int64_t cached_input_tokens = 0;
  int64_t output_tokens = 0;
  int64_t reasoning_tokens = 0;
  int64_t calls = 0;

  // Adds one model call's usage as the agent reports it; web searches are
  // not counted.
  void Add(const llm::Usage& usage);
  bool IsZero() const;
  bool operator==(const RunUsage&) const = default;
};

// One recorded verification command.
struct Check {
  bool final = false;  // omitted when false
  std::string log;     // omitted when empty
  std::string command;
  bool passed = false;
  std::string output;
  bool operator==(const Check&) const = default;
};

struct RecoveryPlan {
  std::string action;  // "continue" or "blocked"
  std::string summary;
  std::vector<std::string> next_steps;
  bool operator==(const RecoveryPlan&) const = default;
};

// One diagnosis of a run that stopped at its step limit.
struct Recovery {
  RecoveryPlan plan;
  std::string source_hash;
  std::vector<Check> checks;
  RunUsage usage;
  std::string archive;
  std::vector<std::string> changed_files;  // omitted when empty
  bool operator==(const Recovery&) const = default;
};

// One captured worker tool action.
struct WorkerAction {
  std::string tool;
  std::string target;
  std::string output;
  bool failed = false;
  bool operator==(const WorkerAction&) const = default;
};

// One execution attempt of a task. Every member but status, attempts,
// output and checks is omitted when empty.
struct Run {
  std::string quota_window;
  std::string quota_reset;
  std::vector<std::string> qa_test_files;
  int64_t qa_repair_rounds = 0;
  std::string reviewed_source_hash;
  std::string repair_from;
  std::vector<Recovery> recovery_trail;
  std::optional<Recovery> recovery;
  std::vector<WorkerAction> recent_actions;
  std::string stop_reason;
  int64_t steps_used = 0;
  int64_t step_limit = 0;
  RunUsage usage;
  int64_t duration_ms = 0;
  std::string branch;
  std::string workspace;
  std::string commit;
  bool merged = false;
  std::string id;
  std::string archive;
  std::string status;
  int64_t attempts = 0;
  std::string output;
  std::vector<Check> checks;
  std::optional<Check> bootstrap;
  bool operator==(const Run&) const = default;
};

// The integration work tree of flexible execution.
struct ExecutionWorkspace {
  std::map<std::string, std::string> verified_files;  // omitted when empty
  std::string path;
  std::string branch;
  std::string base_commit;
  std::map<std::string, std::string> base_files;
  std::string commit;          // omitted when empty
  std::string applied_commit;  // omitted when empty
  bool operator==(const ExecutionWorkspace&) const = default;
};

// One saved artifact revision.
struct Artifact {
  std::string kind;
  std::string id;
  std::string path;  // relative to the team folder: "artifacts/<kind>-<id>-<revision>.json"
  std::string hash;
  std::string summary;
  int64_t revision = 0;
  bool operator==(const Artifact&) const = default;
};

struct State {
  std::map<std::string, std::string> files;
  std::string execution_mode = "flexible";
  std::optional<ExecutionWorkspace> execution;  // omitted when none
  int64_t schema_version = 1;
  int64_t revision = 0;
  std::vector<Artifact> artifacts;
  std::map<std::string, std::string> approvals;
  std::map<std::string, Run> runs;
  std::map<std::string, std::string> references;
  // "approvals/<gate>" and "references/<name>" to the entry's seal under
  // this installation's approval key (seal.h); omitted when empty.
  std::map<std::string, std::string> seals;
  bool operator==(const State&) const = default;
};

// The state file's bytes.
std::string EncodeState(const State& state);

// Reads a state file's bytes. Text that is not JSON fails with the JSON
// reader's error; a member of the wrong type, or a number that is not an
// integer of 64 bits, with "team state: <key>: <what>";
// a schema version other than 1, or a missing or null artifacts, approvals,
// runs or references member, with "unsupported or invalid team state". An
// empty or missing execution mode reads as "scoped" (a file written before
// flexible mode existed); a missing files member as an empty one.
platform::Result<State> DecodeState(std::string_view bytes);

const platform::Error& ErrInvalidState();

// Writes the state's members (all but `seals`) into the object the writer
// has open, in the file's order; the status read adds its own after them.
void WriteStateMembers(platform::JsonWriter& w, const State& state);

// The record writers, for the files that hold records of their own (run
// archives, diagnosis records) and for the status read.
void WriteRun(platform::JsonWriter& w, const Run& run);
void WriteRecovery(platform::JsonWriter& w, const Recovery& recovery);
void WriteCheck(platform::JsonWriter& w, const Check& check);
void WriteExecution(platform::JsonWriter& w, const ExecutionWorkspace& execution);

}  // namespace devuvovidu

#endif  // VARNOC_DEVUVOVIDU_STATE_H_
