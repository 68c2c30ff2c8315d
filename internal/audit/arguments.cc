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
  const platform::Json* value = nullptr;
  for (auto it = json.begin(); it != json.end(); ++it) {
    if (it.key() == key) {
      value = &it.value();
      break;
    }
    if (value == nullptr && platform::EqualFoldASCII(it.key(), key)) value = &it.value();
  }
  if (value == nullptr || value->is_null()) return std::string();
  if (!value->is_string()) return platform::Errorf("the field {} is not a text", key);
  return value->get<std::string>();
}

}  // namespace audit
