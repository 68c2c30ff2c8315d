/*
 * Thin wrappers that move one whole JSON document between memory and disk; the writer does not
 * parse its text, so malformed input surfaces only when ReadJSONFile parses it.
 */
#include "internal/store/json_file.h"

#include "platform/files.h"

namespace store {

platform::Status WriteJSONFile(const std::string& path, std::string_view json) {
  std::string data(json);
  data.push_back('\n');
  platform::Status s = platform::WriteFileAtomic(path, data, 0600);
  if (!s.ok()) return platform::Wrapf(s.error(), "store: writing {}", path);
  return platform::OkStatus();
}

platform::Result<platform::Json> ReadJSONFile(const std::string& path) {
  platform::Result<std::string> data = platform::ReadFile(path);
  if (!data.ok()) return data.error();
  return platform::ParseJson(*data);
}

}  // namespace store
