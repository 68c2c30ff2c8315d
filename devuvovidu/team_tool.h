// The team tool: the only way the coordinator model of a team turn acts on
// the team. It is Runtime::Execute (runtime.h); one call names an action:
//
//   status            the team status, reshaped for the coordinator
//   environment       probes of php, composer, node and npm
//   artifact          one artifact's content (never prototype HTML)
//   save              a new artifact revision (never evidence)
//   reference         read a file or list a folder of an attached reference
//   attach_reference  attach a folder the user typed in the chat
//   research          one to three research agents
//   run               one approved task (flexible wave or scoped run)
//   repair            a repair worker from recorded QA findings
//
// Every failure is an error result whose text begins "team: ", except for
// arguments that do not decode (the JSON reader's message alone) and an
// unknown action ("unknown team action").
#ifndef VARNOC_DEVUVOVIDU_TEAM_TOOL_H_
#define VARNOC_DEVUVOVIDU_TEAM_TOOL_H_

#include <string>
#include <string_view>
#include <vector>

#include "platform/json.h"
#include "platform/result.h"

namespace devuvovidu {

// The name the tool is registered under.
inline constexpr std::string_view kTeamToolName = "team";

// The team folder as the coordinator sees it (relative to the project).
inline constexpr std::string_view kArtifactRoot = ".quarnel/team";

// The actions, in the order of the tool's schema.
inline constexpr std::string_view kTeamActions[] = {"status",   "environment", "artifact",
                                                    "save",     "reference",   "attach_reference",
                                                    "research", "run",         "repair"};

// Size limits of what the tool hands the coordinator, in bytes.
inline constexpr size_t kStatusSummaryBytes = 160;
inline constexpr size_t kStatusRunOutputBytes = 600;
inline constexpr size_t kEvidenceContentBytes = 16000;
inline constexpr size_t kEnvironmentOutputBytes = 1500;
inline constexpr size_t kResearchJobBytes = 16000;
inline constexpr size_t kResearchFindingBytes = 48000;
inline constexpr size_t kReportSummaryBytes = 400;
inline constexpr size_t kReportJobSummaryBytes = 160;

// The arguments of one call, decoded like a record: keys matched without
// regard to ASCII case (an exact match wins), unknown keys ignored, null
// leaves a member empty.
struct TeamArgs {
  std::string action;
  std::string kind;
  std::string id;
  std::string qa_id;
  std::string path;
  platform::Json content;         // an object, or null when missing
  std::vector<std::string> jobs;  // at most 3 in the schema; checked by research
};

// Decodes a call's arguments; the error text is the JSON reader's ("json:
// cannot unmarshal ... into field \"jobs\" of type array of strings").
platform::Result<TeamArgs> DecodeTeamArgs(std::string_view raw);

// True when the user's message `text` names the folder `path` as typed: a
// path without "/" or "\" only inside double quotes, single quotes or
// backquotes; any other path where it stands between a start (the text's
// start, white space, a quote, a backquote or "(") and an end (the text's
// end, white space, a quote, a backquote, ",", ";" or ")"). Empty paths,
// paths with white space at either end, "/", ".", "..", "~" and paths
// holding a line feed, carriage return or NUL are never named.
bool ReferenceNamed(std::string_view path, std::string_view text);

}  // namespace devuvovidu

#endif  // VARNOC_DEVUVOVIDU_TEAM_TOOL_H_
