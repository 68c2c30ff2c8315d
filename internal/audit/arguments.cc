#include "internal/audit/arguments.h"

#include "platform/json.h"
#include "platform/text.h"

namespace audit {

platform::Result<std::string> ReadTextArgument(std::string_view arguments, std::string_view key) {
  platform::Result<platform::Json> parsed = platform::ParseJson(arguments);
  if (!parsed.ok()) return parsed.error();
  const platform::Json& json = *parsed;
  if (json.is_null()) return std::string();
  if (!json.is_object()) return platform::Error::New("the arguments are not a JSON object");
  // The same key the tools read: an exact match, else the last key (in key
  // order) that matches without regard to case, so that the audit judges the
  // text that will run.
  const platform::Json* exact = nullptr;
  const platform::Json* folded = nullptr;
  for (auto it = json.begin(); it != json.end(); ++it) {
    if (it.key() == key) {
      exact = &it.value();
    } else if (platform::EqualFoldASCII(it.key(), key)) {
      folded = &it.value();
    }
  }
  const platform::Json* value = exact != nullptr ? exact : folded;
  if (value == nullptr || value->is_null()) return std::string();
  if (!value->is_string()) return platform::Errorf("the field {} is not a text", key);
  return value->get<std::string>();
}

}  // namespace audit
