// The texts of the team's child agents (Runtime::child, runtime.h) and the
// reading of a worker's completion report.
//
// A worker's final answer is a JSON object
//   {"outcome": "completed" | "blocked", "summary": "...", "blockers": [...]}
// with a non-blank summary and a blockers list that is present (empty for
// "completed"). Keys match without regard to letter case; other keys are
// ignored.
#ifndef VARNOC_DEVUVOVIDU_CHILD_H_
#define VARNOC_DEVUVOVIDU_CHILD_H_

#include <cstddef>
#include <string>
#include <string_view>

#include "platform/json.h"

namespace devuvovidu {

// The instruction a research agent's prompt begins with.
extern const std::string_view kResearchInstruction;
// The instruction a scoped worker's prompt begins with.
extern const std::string_view kWorkerInstruction;
// Added after the worker instruction for a task whose role is "qa".
extern const std::string_view kQAAddition;
// The format-repair pass's instruction; the task's role and a double quote
// follow it.
extern const std::string_view kFormatRepairInstruction;

// Bounds of child agents, in bytes.
inline constexpr int64_t kChildToolResultBytes = 16000;
inline constexpr size_t kRepairQuoteBytes = 16000;
inline constexpr size_t kInvalidReportQuoteBytes = 2000;
inline constexpr int64_t kFormatRepairMaxTokens = 2048;

// "completed" or "blocked" for a valid completion report, optionally inside
// a fence that opens with three backquotes and "json"; else "".
std::string reportOutcome(std::string_view text);

// The evidence content saved for one successful research fetch: summary
// "API source: <url>", source_url, retrieved_at (local RFC 3339 time with up
// to nine fraction digits), content and content_hash (the hash of the whole
// text). When the content's compact JSON would pass the 200000-byte
// artifact limit, the text is cut (with the truncation note) so that it
// fits; content_hash stays the hash of the whole text.
platform::Json EvidenceContent(std::string_view url, std::string_view text,
                               std::string_view retrieved_at);

// The local time now in the evidence's RFC 3339 form.
std::string EvidenceTime();

}  // namespace devuvovidu

#endif  // VARNOC_DEVUVOVIDU_CHILD_H_
