/*
 * Derives one text per approval gate from the artifacts and references of the team state, and
 * hashes it. Changing, adding or removing a covered artifact changes the text, and so does a
 * change to a reference. GateApproved then compares the value stored at approval with the gate's
 * current one, so an approval lapses once the two differ.
 */
#include <re2/re2.h>

#include <algorithm>
#include <string>
#include <vector>

#include "devuvovidu/paths.h"
#include "devuvovidu/patterns.h"
#include "devuvovidu/status.h"

namespace devuvovidu {
namespace {

// The release gate takes everything the spec gate takes plus the kind "release". An unknown gate
// covers nothing.
bool Covers(std::string_view gate, std::string_view kind) {
  static constexpr std::string_view kDesign[] = {"brief", "design"};
  static constexpr std::string_view kSpec[] = {"brief", "design",      "spec",
                                               "task",  "integration", "review"};
  auto in = [&](auto& list) {
    return std::find(std::begin(list), std::end(list), kind) != std::end(list);
  };
  if (gate == "design") return in(kDesign);
  if (gate == "spec") return in(kSpec);
  if (gate == "release") return in(kSpec) || kind == "release";
  return false;
}

std::string Join(const std::vector<std::string>& lines) {
  std::string out;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) out += '\n';
    out += lines[i];
  }
  return out;
}

}  // namespace

bool IsFlexible(const State& state) { return state.execution_mode == "flexible"; }

bool IsResearchReport(std::string_view kind, std::string_view id) {
  return kind == "review" &&
         RE2::FullMatch(re2::StringPiece(id.data(), id.size()), ResearchIdPattern());
}

// One artifact brief/main with hash h1 and no references gives "brief:main:h1", a line break and
// "references:". Both lists are sorted, so the order in which the state holds them does not
// matter. Research reports are left out, so adding one leaves every gate's text unchanged.
std::string GateText(const State& state, std::string_view gate) {
  std::vector<std::string> artifacts;
  for (const Artifact& a : state.artifacts) {
    if (!Covers(gate, a.kind) || IsResearchReport(a.kind, a.id)) continue;
    artifacts.push_back(a.kind + ":" + a.id + ":" + a.hash);
  }
  std::sort(artifacts.begin(), artifacts.end());
  std::vector<std::string> references;
  for (const auto& [name, folder] : state.references) references.push_back(name + ":" + folder);
  std::sort(references.begin(), references.end());
  std::string text = Join(artifacts) + "\nreferences:" + Join(references);
  // The design gate gets no mark, so its text does not depend on the execution mode.
  if (IsFlexible(state) && (gate == "spec" || gate == "release")) text += kFlexibleGateMark;
  return text;
}

std::string GateHash(const State& state, std::string_view gate) {
  return hash(GateText(state, gate));
}

// A gate missing from either map counts as not approved.
bool GateApproved(const State& state, const std::map<std::string, std::string>& gates,
                  std::string_view gate) {
  auto approved = state.approvals.find(std::string(gate));
  auto current = gates.find(std::string(gate));
  return approved != state.approvals.end() && current != gates.end() &&
         approved->second == current->second;
}

}  // namespace devuvovidu
