// Small JSON files of the store: project.json and the branch origin files.
#ifndef VARNOC_INTERNAL_STORE_JSON_FILE_H_
#define VARNOC_INTERNAL_STORE_JSON_FILE_H_

#include <string>
#include <string_view>

#include "platform/json.h"
#include "platform/result.h"

namespace store {

// Writes `json` (already indented by two spaces) and a line feed as the
// whole file, mode 0600. The file appears whole or not at all: the bytes go
// to a temporary file in the same folder that is synced and renamed over the
// path, so a crash never leaves a half-written file that later readers would
// take for a broken one. Fails with "store: writing <path>: <cause>".
platform::Status WriteJSONFile(const std::string& path, std::string_view json);

// Reads and parses the whole file; a failure of either comes back unchanged.
platform::Result<platform::Json> ReadJSONFile(const std::string& path);

}  // namespace store

#endif  // VARNOC_INTERNAL_STORE_JSON_FILE_H_
