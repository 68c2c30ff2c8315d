// File reads and writes of the execution workspace that never follow a
// link at the last step and never hang on a special file.
#ifndef VARNOC_DEVUVOVIDU_FILE_IO_H_
#define VARNOC_DEVUVOVIDU_FILE_IO_H_

#include <sys/types.h>

#include <string>
#include <string_view>

#include "platform/result.h"

namespace devuvovidu {

// The bytes of the regular file at `path`. A link at the last step fails
// ("open <path>: too many levels of symbolic links"), and so does anything
// that is not a regular file ("read <path>: not a regular file"). `mode`,
// when given, receives the file's permission bits.
platform::Result<std::string> ReadRegularFile(const std::string& path, mode_t* mode = nullptr);

// Creates `path` exclusively (an existing name fails with EEXIST), writes
// `data` and gives it exactly the permission bits `mode`, whatever the
// umask. On failure the new file is removed.
platform::Status WriteNewFile(const std::string& path, std::string_view data, mode_t mode);

}  // namespace devuvovidu

#endif  // VARNOC_DEVUVOVIDU_FILE_IO_H_
