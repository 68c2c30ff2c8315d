/*
 * Wraps JSON as a text tool result, from a finished value or from a callback that writes it.
 */
#include "devuvovidu/json_result.h"

namespace devuvovidu {

tools::Result jsonResult(const platform::Json& value) {
  return tools::Text(platform::WriteJson(value));
}

tools::Result jsonResultOf(const std::function<void(platform::JsonWriter&)>& write) {
  platform::JsonWriter w;
  write(w);
  return tools::Text(w.Take());
}

}  // namespace devuvovidu
