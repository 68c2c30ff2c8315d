// The status read of a team state: the stage of the project, the current
// hash of each approval gate, the readiness errors that block approval and
// execution, the tasks that may run now and the required content keys of
// each artifact kind. It is computed afresh on every call (Store::Status)
// and never stored.
//
// Gates and the kinds they cover:
//   "design"   brief, design
//   "spec"     brief, design, spec, task, integration, review
//   "release"  brief, design, spec, task, integration, review, release
// A gate's text is one line "<kind>:<id>:<hash>" per covered artifact,
// sorted, joined by "\n", then "\nreferences:", then one line
// "<name>:<folder>" per reference, sorted, joined by "\n", and in flexible
// mode for "spec" and "release" "\nexecution:flexible-v1". Research reports
// (reviews with ids "research-<digits>-<digits>") and evidence belong to no
// gate. The gate hash is the SHA-256 of the text. A gate is approved when
// the state's approvals hold exactly its current hash.
//
// Stages: "discovery", "design", "awaiting_design_approval",
// "specification", "awaiting_spec_approval", "foundation",
// "implementation", "delivery", "awaiting_release_approval", "complete" and
// "blocked" (the spec gate is approved, but readiness errors exist).
#ifndef VARNOC_DEVUVOVIDU_STATUS_H_
#define VARNOC_DEVUVOVIDU_STATUS_H_

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "devuvovidu/pack.h"
#include "devuvovidu/state.h"
#include "platform/json.h"

namespace devuvovidu {

// The gate names, in their order.
inline constexpr std::string_view kGates[] = {"design", "spec", "release"};

// The mark that flexible mode adds to the spec and release gate texts.
inline constexpr std::string_view kFlexibleGateMark = "\nexecution:flexible-v1";

// A state (without its seals) with the status read's members.
struct Status : State {
  std::string stage;
  std::map<std::string, std::string> gates;  // always the three gates
  std::vector<std::string> errors;           // sorted, each text once
  std::vector<std::string> ready;            // task ids in artifact order
  KindTable kinds;                           // a copy of the mode's pack table
  // What the release gate says of a release apply that was cut off (a
  // kill, a crash) or of a staging folder it left; empty when none.
  std::string apply_notice;
};

// True for a state in flexible mode (exactly "flexible"; anything else is
// scoped).
bool IsFlexible(const State& state);

// True for a research report: a "review" whose id is
// "research-<digits>-<digits>".
bool IsResearchReport(std::string_view kind, std::string_view id);

// The text and hash of a gate of the state.
std::string GateText(const State& state, std::string_view gate);
std::string GateHash(const State& state, std::string_view gate);

// True when the state's approval of `gate` equals the gate's hash in
// `gates` (a missing approval never does).
bool GateApproved(const State& state, const std::map<std::string, std::string>& gates,
                  std::string_view gate);

// Writes the status as one JSON object: the state's members in the file's
// order, then stage, gates, errors, ready and kinds, and "apply_notice" when
// it is not empty.
void WriteStatus(platform::JsonWriter& w, const Status& status);
std::string EncodeStatus(const Status& status, int indent = 0);

}  // namespace devuvovidu

#endif  // VARNOC_DEVUVOVIDU_STATUS_H_
