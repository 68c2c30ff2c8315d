#include "internal/permission/policy.h"

#include <vector>

#include "internal/audit/arguments.h"
#include "internal/audit/assess.h"
#include "platform/text.h"

namespace permission {
namespace {

constexpr size_t kPreviewRunes = 160;

}  // namespace

std::string_view EffectName(Effect effect) {
  switch (effect) {
    case Effect::kAllow:
      return "allow";
    case Effect::kDeny:
      return "deny";
    case Effect::kAsk:
      return "ask";
  }
  return "";
}

std::string Request::ArgumentsPreview() const {
  std::string_view trimmed = platform::TrimSpace(arguments);
  if (trimmed.empty() || trimmed == "{}") return "";
  std::vector<std::string> fields;
  for (std::string_view f : platform::Fields(trimmed)) fields.emplace_back(f);
  std::string preview = platform::Join(fields, " ");
  if (platform::RuneCount(preview) > kPreviewRunes) {
    preview = std::string(platform::CutRunes(preview, kPreviewRunes)) + "...";
  }
  return preview;
}

std::string Request::Summary() const {
  std::string preview = ArgumentsPreview();
  return preview.empty() ? tool : tool + " " + preview;
}

Ruling Policy::Decide(const Request& request) const {
  if (request.read_only) return {Effect::kAllow, "reads only"};
  if (plan_mode) return {Effect::kDeny, "plan mode refuses anything that changes the workspace"};
  if (!auto_mode) return {Effect::kAsk, ""};
  audit::Decision verdict = audit::Assess(request.tool, request.arguments, request.transcript);
  bool bash = request.tool == "bash";
  if (verdict.RefusedNow()) {
    if (bash && command_reviewer) return {Effect::kAsk, verdict.Explain()};
    return {Effect::kDeny, verdict.Explain()};
  }
  if (bash && project_command) {
    platform::Result<std::string> command = audit::ReadTextArgument(request.arguments, "command");
    if (command.ok() && project_command(*command)) {
      return {Effect::kAllow, "audited project command within the assigned workspace"};
    }
    return {Effect::kAsk, "the command\u2019s scope or effects require review"};
  }
  if (verdict.Allowed()) return {Effect::kAllow, "audited: " + verdict.Explain()};
  return {Effect::kAsk, "needs review: " + verdict.Explain()};
}

}  // namespace permission
