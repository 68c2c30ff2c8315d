#include "devuvovidu/contract.h"

#include <re2/re2.h>

#include <algorithm>
#include <string>
#include <vector>

#include "devuvovidu/command_rules.h"
#include "devuvovidu/pack.h"
#include "devuvovidu/paths.h"
#include "devuvovidu/patterns.h"

namespace devuvovidu {

using platform::Error;
using platform::Json;

const std::vector<std::string>& arrayFields() {
  static const auto* fields = new std::vector<std::string>{
      "users",      "workflows",  "scope",        "exclusions",    "open_questions", "screens",
      "components", "states",     "entities",     "authorization", "operations",     "acceptance",
      "edge_cases", "depends_on", "requirements", "read",          "write",          "checks",
      "sources",    "unknowns",   "findings",     "blockers"};
  return *fields;
}

bool IsListValuedKey(std::string_view key) {
  const std::vector<std::string>& fields = arrayFields();
  return std::find(fields.begin(), fields.end(), key) != fields.end();
}

bool NotBlank(std::string_view text) {
  return text.find_first_not_of(" \t\n\r\v\f") != std::string_view::npos;
}

namespace {

// Whether a word of a check may expand to a word that begins with "-" (an
// option): it has an unquoted glob character before which its unquoted
// text is empty or begins with "-".
bool GlobMayBeAnOption(std::string_view word) {
  char quote = 0;
  for (size_t i = 0; i < word.size(); ++i) {
    char c = word[i];
    if (quote != 0) {
      if (c == quote) quote = 0;
      continue;
    }
    if (c == '\'' || c == '"') {
      quote = c;
      continue;
    }
    if (c == '*' || c == '?' || c == '[') {
      std::string before = workerShellWord(word.substr(0, i));
      return before.empty() || before[0] == '-';
    }
  }
  return false;
}

// The check's words as the program will get them, quotes removed, joined
// by blanks; false when the command does not read as plain words.
bool UnquotedCheck(std::string_view command, std::string* out) {
  std::vector<ShellPart> parts;
  if (!workerShellParts(command, &parts)) return false;
  out->clear();
  for (const ShellPart& part : parts) {
    if (part.is_operator) return false;
    std::string_view raw = command.substr(part.start, part.end - part.start);
    if (GlobMayBeAnOption(raw)) return false;
    if (!out->empty()) *out += ' ';
    *out += workerShellWord(raw);
  }
  return true;
}

}  // namespace

bool AllowedCheck(std::string_view command) {
  re2::StringPiece piece(command.data(), command.size());
  if (RE2::PartialMatch(piece, MetacharacterPattern())) return false;
  if (command.find("..") != std::string_view::npos) return false;
  if (RE2::PartialMatch(piece, CheckOptionPattern())) return false;
  // The same tests on the words bash passes on, so that quoting cannot
  // hide a refused option ("npm test -- '--passWithNoTests'").
  std::string unquoted;
  if (!UnquotedCheck(command, &unquoted)) return false;
  re2::StringPiece words(unquoted.data(), unquoted.size());
  if (unquoted.find("..") != std::string::npos) return false;
  if (RE2::PartialMatch(words, CheckOptionPattern())) return false;
  // A check runs unasked: nothing the project's escalation rules flag
  // (global installs, location options, deploys).
  if (projectEscalation(command)) return false;
  for (const std::string& prefix : TeamPack().check_prefixes) {
    if (command == prefix) return true;
    if (command.size() > prefix.size() && command.substr(0, prefix.size()) == prefix &&
        command[prefix.size()] == ' ') {
      return true;
    }
  }
  return false;
}

namespace {

bool IsText(const Json& content, const char* key, std::string* out = nullptr) {
  auto it = content.find(key);
  if (it == content.end() || !it->is_string()) return false;
  if (out != nullptr) *out = it->get<std::string>();
  return true;
}

bool NonEmptyArray(const Json& content, const char* key) {
  auto it = content.find(key);
  return it != content.end() && it->is_array() && !it->empty();
}

platform::Status ValidateTask(const Json& content) {
  std::string role;
  IsText(content, "role", &role);
  if (content.contains("bootstrap")) {
    std::string version;
    if (!IsText(content, "bootstrap", &version) || role != "foundation" ||
        !RE2::FullMatch(version, VersionPattern())) {
      return Error::New("only foundation may bootstrap a confirmed Laravel version");
    }
  }
  if (role != "foundation" && role != "implementation" && role != "qa") {
    return Error::New("invalid task role");
  }
  if (!NonEmptyArray(content, "requirements") || !NonEmptyArray(content, "acceptance") ||
      !NonEmptyArray(content, "checks")) {
    return Error::New("tasks require requirements, acceptance and checks");
  }
  for (const char* field : {"read", "write", "depends_on", "requirements", "checks"}) {
    const std::string f(field);
    auto list = content.find(field);
    if (list == content.end() || !list->is_array()) continue;
    for (const Json& item : *list) {
      if (!item.is_string() || item.get_ref<const std::string&>().empty()) {
        return platform::Errorf("{} must contain strings", field);
      }
      const std::string& text = item.get_ref<const std::string&>();
      if ((f == "read" || f == "write") && !SafeTaskPath(text)) {
        return Error::New(
            "task paths must be exact workspace-relative files outside metadata and credentials");
      }
      if (f == "checks" && !AllowedCheck(text)) {
        return platform::Errorf("unsupported verification command: {}", text);
      }
    }
  }
  auto write = content.find("write");
  if (role == "qa" && write != content.end() && !write->empty()) {
    return Error::New("QA tasks are read-only");
  }
  return platform::OkStatus();
}

}  // namespace

platform::Status validate(std::string_view kind, std::string_view id, const Json& content) {
  const std::vector<std::string>* required = Pack::Required(TeamPack().kinds, kind);
  if (required == nullptr ||
      !RE2::FullMatch(re2::StringPiece(id.data(), id.size()), SlugPattern())) {
    return Error::New("unknown kind or invalid lowercase slug ID");
  }
  if (!content.is_object()) return Error::New("content must be a JSON object");
  for (const std::string& field : *required) {
    auto it = content.find(field);
    if (it == content.end()) return platform::Errorf("{}.{} is required", kind, field);
    if (IsListValuedKey(field) && !it->is_array()) {
      return platform::Errorf("{} must be an array", field);
    }
  }
  std::string summary;
  if (!IsText(content, "summary", &summary) || !NotBlank(summary)) {
    return Error::New("summary must be nonempty");
  }
  if (kind == "task") return ValidateTask(content);
  if (kind == "design") {
    std::string html;
    if (!IsText(content, "prototype_html", &html) || !NotBlank(html)) {
      return Error::New("design requires prototype_html");
    }
  }
  if (kind == "integration") {
    std::string status;
    IsText(content, "evidence_status", &status);
    if (status != "unknown" && status != "documented" && status != "conflicting" &&
        status != "sandbox_tested" && status != "schema_validated") {
      return Error::New("invalid evidence_status");
    }
  }
  return platform::OkStatus();
}

}  // namespace devuvovidu
