// The source listing of a folder: every regular file that a build snapshot
// copies, by its relative path with "/" separators, with the SHA-256 of its
// bytes in lower-case hexadecimal. It is what the build workspace records as
// its base files and verified files, and what the release apply compares.
//
// Left out, whole folders too: entries whose own name is an ignored name
// (version control, dependencies, caches, credentials; IsIgnoredName),
// entries whose relative path SafeTaskPath refuses, and symbolic links. The
// folder itself is walked whatever its name.
//
// Error texts:
//   "unsupported source file <path>"   a FIFO, socket or device
//   "source snapshot exceeds 5000 files or 64 MiB; narrow the project folder"
//   the file system's failure for an unreadable folder or file
#ifndef VARNOC_DEVUVOVIDU_SOURCE_FILES_H_
#define VARNOC_DEVUVOVIDU_SOURCE_FILES_H_

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "platform/result.h"

namespace devuvovidu {

// Relative path with "/" → hash of the file's bytes.
using SourceMap = std::map<std::string, std::string>;

inline constexpr size_t kSnapshotMaxFiles = 5000;
inline constexpr uint64_t kSnapshotMaxBytes = uint64_t{64} << 20;

// The source listing of `folder`. Files are read and hashed on a few threads
// at once; the answer does not depend on it. Of several failures the one of
// the first entry in walk order is answered.
platform::Result<SourceMap> sourceFiles(std::string_view folder);

// The permission bits of the file `path` (relative, "/") below `folder`, not
// following a link; 0644 when it cannot be examined.
mode_t sourceMode(std::string_view folder, std::string_view path);

// The pieces sourceFiles is made of, for the snapshot copy, which reads each
// file once to hash and copy it.

// One regular file of a listing: its key and its path below the folder.
struct SourceEntry {
  std::string key;
  std::string path;
};

// The files sourceFiles would hash, in walk order (lexical per folder),
// with the limits and special files already checked; nothing is read.
platform::Result<std::vector<SourceEntry>> listSourceFiles(std::string_view folder);

// Calls `work(i)` for every i below `n` on up to four threads and answers
// the failure of the lowest i, if any (every i is still visited).
platform::Status forEachParallel(size_t n, const std::function<platform::Status(size_t)>& work);

}  // namespace devuvovidu

#endif  // VARNOC_DEVUVOVIDU_SOURCE_FILES_H_
