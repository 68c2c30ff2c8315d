/*
 * Completes and checks the JSON of a brief. normalizeBrief edits the content in place and reports
 * nothing; validateFlexible changes nothing and returns the first rule broken. Normalizing first
 * matters: a task without a role gets "implementation" there, while validation alone refuses it.
 */
#include "devuvovidu/flexible.h"

#include <re2/re2.h>

#include <string>

#include "devuvovidu/contract.h"
#include "devuvovidu/pack.h"
#include "devuvovidu/patterns.h"

namespace devuvovidu {

using platform::Error;
using platform::Json;

void normalizeBrief(std::string_view kind, Json& content) {
  if (!content.is_object()) return;
  // A kind without an entry gives null and merely gets no list defaults.
  if (const std::vector<std::string>* keys = Pack::Required(TeamPack().kinds, kind)) {
    for (const std::string& key : *keys) {
      // Only absent lists are filled in. A present value of the wrong type, or another missing
      // key, stays as it is for validation to judge.
      if (IsListValuedKey(key) && !content.contains(key)) content[key] = Json::array();
    }
  }
  if (kind == "task") {
    auto role = content.find("role");
    // A role that is empty or not a string is replaced as well; an unknown name is kept, and
    // validation refuses it.
    if (role == content.end() || !role->is_string() ||
        role->get_ref<const std::string&>().empty()) {
      content["role"] = "implementation";
    }
  }
  if (kind == "spec") {
    if (!content.contains("stack")) content["stack"] = Json::object();
    auto acceptance = content.find("acceptance");
    if (acceptance != content.end() && acceptance->is_array()) {
      for (size_t i = 0; i < acceptance->size(); ++i) {
        Json& item = (*acceptance)[i];
        if (!item.is_string()) continue;
        Json outcome = Json::object();
        // The number is the position in the whole list: ["a", {...}, "b"] yields outcome-1, the
        // untouched object and outcome-3.
        outcome["id"] = "outcome-" + std::to_string(i + 1);
        outcome["expect"] = item.get<std::string>();
        item = std::move(outcome);
      }
    }
  }
}

platform::Status validateFlexible(std::string_view kind, std::string_view id, const Json& content) {
  const std::vector<std::string>* required = Pack::Required(TeamPack().flexible_kinds, kind);
  if (required == nullptr ||
      !RE2::FullMatch(re2::StringPiece(id.data(), id.size()), SlugPattern())) {
    return Error::New("unknown brief kind or invalid ID");
  }
  // The key lookups below rely on an object, so this must come before them.
  if (!content.is_object()) return Error::New("content must be a JSON object");
  for (const std::string& key : *required) {
    if (!content.contains(key)) return platform::Errorf("{}.{} is required", kind, key);
  }
  auto summary = content.find("summary");
  // The type test must come first, since get_ref throws on a value that is not a string.
  if (summary == content.end() || !summary->is_string() ||
      !NotBlank(summary->get_ref<const std::string&>())) {
    return Error::New("summary must be nonempty");
  }
  for (const std::string& key : arrayFields()) {
    auto it = content.find(key);
    // An absent key passes here; whether it may be absent was settled by the required keys above.
    if (it != content.end() && !it->is_array()) {
      return platform::Errorf("{} must be an array", key);
    }
  }
  if (kind == "task") {
    auto serial = content.find("serial");
    if (serial != content.end() && !serial->is_boolean()) {
      return Error::New("serial must be a boolean");
    }
    auto acceptance = content.find("acceptance");
    if (acceptance == content.end() || acceptance->empty()) {
      return Error::New("describe at least one observable task outcome");
    }
    auto role = content.find("role");
    // A missing or non-string role becomes "" and so ends in the same error as an unknown one.
    std::string r = role != content.end() && role->is_string() ? role->get<std::string>() : "";
    if (r != "foundation" && r != "implementation" && r != "qa") {
      return Error::New("invalid task role");
    }
    auto depends = content.find("depends_on");
    if (depends != content.end()) {
      // Checks only the form of the entries, not whether such tasks exist; an empty list passes.
      for (const Json& item : *depends) {
        if (!item.is_string() || item.get_ref<const std::string&>().empty()) {
          return Error::New("dependencies must contain task IDs");
        }
      }
    }
  }
  if (kind == "design") {
    // Only presence and non-blank text are checked; the HTML is not parsed.
    auto html = content.find("prototype_html");
    if (html == content.end() || !html->is_string() ||
        !NotBlank(html->get_ref<const std::string&>())) {
      return Error::New("design needs a reviewable prototype_html");
    }
  }
  return platform::OkStatus();
}

}  // namespace devuvovidu
