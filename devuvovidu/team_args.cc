// Decoding the team tool's arguments, and ReferenceNamed.
#include "devuvovidu/team_tool.h"
#include "devuvovidu/verify_tool.h"
#include "internal/tools/args.h"
#include "platform/text.h"

namespace devuvovidu {

namespace {

// Numbers carry their own text, so 3 gives "number 3"; every other type is given by name alone.
std::string TypeName(const platform::Json& v) {
  switch (v.type()) {
    case platform::Json::value_t::object:
      return "object";
    case platform::Json::value_t::array:
      return "array";
    case platform::Json::value_t::string:
      return "string";
    case platform::Json::value_t::boolean:
      return "bool";
    case platform::Json::value_t::null:
      return "null";
    default:
      return "number " + v.dump();
  }
}

platform::Error WrongType(const platform::Json& v, std::string_view field, std::string_view want) {
  return platform::Errorf("json: cannot unmarshal {} into field {} of type {}", TypeName(v),
                          platform::Quote(field), want);
}

}  // namespace

platform::Result<TeamArgs> DecodeTeamArgs(std::string_view raw) {
  TeamArgs args;
  // Fills only the five text fields. The other two need checks of their shape, so the same raw
  // text is parsed a second time below.
  platform::Status s = tools::DecodeArgs(raw, {{"action", &args.action},
                                               {"kind", &args.kind},
                                               {"id", &args.id},
                                               {"qa_id", &args.qa_id},
                                               {"path", &args.path}});
  if (!s.ok()) return s.error();
  platform::Result<platform::Json> parsed = platform::ParseJson(raw);
  if (!parsed.ok()) return parsed.error();
  // A bare null that gets this far counts as no arguments; Execute then refuses the empty action.
  if (parsed->is_null()) return args;
  if (const platform::Json* content = toolArgument(*parsed, "content");
      content != nullptr && !content->is_null()) {
    if (!content->is_object()) return WrongType(*content, "content", "object");
    args.content = *content;
  }
  if (const platform::Json* jobs = toolArgument(*parsed, "jobs");
      jobs != nullptr && !jobs->is_null()) {
    if (!jobs->is_array()) return WrongType(*jobs, "jobs", "array of strings");
    for (const platform::Json& job : *jobs) {
      // A null element reads as the empty text, as a record decoder does.
      if (job.is_null()) {
        // Kept rather than skipped, so the job count stays true; researchAction later refuses it
        // as blank.
        args.jobs.emplace_back();
        continue;
      }
      if (!job.is_string()) return WrongType(job, "jobs", "string");
      args.jobs.push_back(job.get<std::string>());
    }
  }
  return args;
}

namespace {

bool IsBeforeChar(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '"' || c == '\'' || c == '`' ||
         c == '(';
}

// A full stop is not in this set, so "see docs/a." does not name docs/a, while "see docs/a, then"
// does.
bool IsAfterChar(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '"' || c == '\'' || c == '`' ||
         c == ',' || c == ';' || c == ')';
}

bool IsSpaceByte(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

}  // namespace

bool ReferenceNamed(std::string_view path, std::string_view text) {
  // The empty check must come first, since front() and back() are undefined on an empty view.
  if (path.empty() || IsSpaceByte(path.front()) || IsSpaceByte(path.back())) return false;
  if (platform::TrimSpace(path) != path) return false;
  if (path == "/" || path == "." || path == ".." || path == "~") return false;
  // The explicit length keeps the NUL in the set; without it the literal would end there and only
  // the two line characters would be looked for.
  if (path.find_first_of(std::string_view("\n\r\0", 3)) != std::string_view::npos) return false;
  // A name without a separator, such as shop, would also turn up in ordinary prose, so it counts
  // only between two marks of the same sort.
  if (path.find_first_of("/\\") == std::string_view::npos) {
    for (char q : {'"', '\'', '`'}) {
      std::string quoted;
      quoted += q;
      quoted += path;
      quoted += q;
      if (text.find(quoted) != std::string_view::npos) return true;
    }
    return false;
  }
  // A hit with a bad neighbour does not end the search. For "a/b" in "xa/b a/b", the hit at 1
  // fails because of the x, and the one at 5 reaches the end of the text and passes.
  for (size_t at = text.find(path); at != std::string_view::npos; at = text.find(path, at + 1)) {
    bool start_ok = at == 0 || IsBeforeChar(text[at - 1]);
    size_t end = at + path.size();
    bool end_ok = end == text.size() || IsAfterChar(text[end]);
    if (start_ok && end_ok) return true;
  }
  return false;
}

}  // namespace devuvovidu
