/*
 * Reads a reviewer's JSON answer into a ReviewResult, writes it back, and words the question put
 * to the user about a command. Parsing checks only the types, so a successful parse permits
 * nothing by itself; Allows judges the values. The approval side does not use the review: it
 * builds its question straight from the tool arguments and carries it in an error.
 */
#include "internal/audit/review.h"

#include <cmath>

#include "internal/audit/approval.h"
#include "internal/audit/arguments.h"
#include "internal/audit/credentials.h"
#include "platform/json.h"
#include "platform/text.h"

namespace audit {

bool ReviewResult::Allows() const {
  if (decision != "allow") return false;
  // NaN compares false with both bounds, so it needs a test of its own.
  if (std::isnan(confidence) || confidence < 0.7 || confidence > 1) return false;
  if (risk != "low" && risk != "medium" && risk != "high") return false;
  return authorized;
}

platform::Result<ReviewResult> ParseReviewResult(std::string_view json) {
  platform::Result<platform::Json> parsed = platform::ParseJson(json);
  if (!parsed.ok()) return parsed.error();
  ReviewResult review;
  // A JSON null gives the default review, which Allows turns down for its empty decision.
  if (parsed->is_null()) return review;
  if (!parsed->is_object()) return platform::Error::New("the review is not a JSON object");
  for (auto it = parsed->begin(); it != parsed->end(); ++it) {
    const platform::Json& v = it.value();
    // A null value counts as a missing key and leaves the default in place.
    if (v.is_null()) continue;
    // Keys match in any ASCII case, and unknown keys are ignored because `ok` stays true.
    std::string key = platform::ToLowerASCII(it.key());
    bool ok = true;
    if (key == "decision") {
      // The comma expression stores the value only when the type fits and then yields true, so
      // `ok` turns false only on a wrong type.
      ok = v.is_string() && (review.decision = v.get<std::string>(), true);
    } else if (key == "confidence") {
      ok = v.is_number() && (review.confidence = v.get<double>(), true);
    } else if (key == "risk") {
      ok = v.is_string() && (review.risk = v.get<std::string>(), true);
    } else if (key == "authorized") {
      ok = v.is_boolean() && (review.authorized = v.get<bool>(), true);
    }
    if (!ok) return platform::Errorf("the review field {} has the wrong type", it.key());
  }
  return review;
}

std::string ReviewResultJson(const ReviewResult& review) {
  platform::JsonWriter w;
  w.BeginObject();
  w.Key("decision");
  w.String(review.decision);
  w.Key("confidence");
  w.Double(review.confidence);
  w.Key("risk");
  w.String(review.risk);
  w.Key("authorized");
  w.Bool(review.authorized);
  w.EndObject();
  return w.Take();
}

std::string ApprovalQuestion(std::string_view arguments, std::string_view workspace) {
  platform::Result<std::string> command = ReadTextArgument(arguments, "command");
  std::string question =
      "May I run this command? Please explicitly approve or decline this activity before I "
      "proceed.\n\n```sh\n" +
      Redact(command.ok() ? *command : std::string()) + "\n```";
  if (!workspace.empty()) question += "\n\nWorking folder: " + std::string(workspace);
  return question;
}

platform::Error RequireApproval(std::string_view arguments, std::string_view workspace) {
  return ApprovalRequiredError(ApprovalQuestion(arguments, workspace));
}

}  // namespace audit
