// File helpers: reading, appending with sync, atomic replace, folders.
//
// Error texts name the operation and the path the way the system call
// failed, e.g. "open /x/y: No such file or directory"; callers wrap them
// with their own context. The errno of a failure is a typed detail
// (FileErrno) so callers can tell "not found" from other failures.
#ifndef VARNOC_PLATFORM_FILES_H_
#define VARNOC_PLATFORM_FILES_H_

#include <sys/types.h>

#include <string>
#include <string_view>
#include <vector>

#include "platform/result.h"

namespace platform {

// The errno of a failed file operation, attached to its Error.
struct FileErrno {
  int value;
};

// True when the error (or a cause) carries errno ENOENT.
bool IsNotExist(const Error& err);
// True when the error (or a cause) carries errno EEXIST.
bool IsExist(const Error& err);

// An error "<op> <path>: <strerror(errnum)>" with the errno as detail.
Error PathError(std::string_view op, std::string_view path, int errnum);

// Reads a whole file. Opens without blocking, so a FIFO or a terminal never
// hangs the caller (a FIFO with no writer reads as empty).
Result<std::string> ReadFile(const std::string& path);

// Writes the whole file (created with `mode` when new, truncated otherwise).
Status WriteFile(const std::string& path, std::string_view data, mode_t mode);

// Appends `data` with one write to the end of the file (created with `mode`
// when missing) and syncs it before returning.
Status AppendSync(const std::string& path, std::string_view data, mode_t mode);

// The steps of WriteFileAtomic, in order.
enum class ReplaceStep { kCreate, kProtect, kWrite, kSync, kClose, kInstall };

// Attached to an error of WriteFileAtomic: the step that failed.
struct ReplaceFailure {
  ReplaceStep step;
};

// Replaces `path` atomically: a temporary file in the same folder is
// created (readable by its owner only), given `mode`, written, synced, closed
// and renamed over the target; the folder is synced too. On any failure the
// temporary file is removed and the target is left as it was. Each failure
// keeps the system call's text ("write /x/.config-1a2b.tmp: file too large")
// and carries a ReplaceFailure naming the step.
//
// The temporary file is named ".<name>.tmp-<hex>" by default. A
// `temp_pattern` such as ".state-*.tmp" names it instead, with its first "*"
// replaced by random hexadecimal digits (a pattern without "*" gets them
// appended); the pattern is a plain name, not a path.
Status WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode,
                       std::string_view temp_pattern = {});

// True when the last element of `path` has the form of WriteFileAtomic's
// default temporary name, ".<name>.tmp-<hex>": what a write cut off between
// its write and its rename leaves behind.
bool IsAtomicWriteTemp(std::string_view path);

// Creates the folder and its missing parents with `mode`; an existing
// folder is fine.
Status MakeDirs(const std::string& path, mode_t mode);

bool FileExists(const std::string& path);
bool IsDirectory(const std::string& path);

// The names in a folder (without "." and ".."), sorted by bytes. A folder
// that cannot be opened ("open <path>: ...") or whose reading fails part way
// ("read <path>: ...") gives an error, never the names read so far.
Result<std::vector<std::string>> ListDir(const std::string& path);

// Removes a file or a folder tree; a missing path is fine.
Status RemoveAll(const std::string& path);

// Joins path parts with "/" (an absolute later part does not reset).
std::string JoinPath(std::string_view a, std::string_view b);

// The folder part and the last element of a path.
std::string DirName(std::string_view path);
std::string BaseName(std::string_view path);

// The temporary folder: $TMPDIR when set and not empty, else "/tmp".
std::string TempDir();

// A new private temporary folder (for tests and benchmarks) in TempDir().
Result<std::string> MakeTempDir(std::string_view prefix);

}  // namespace platform

#endif  // VARNOC_PLATFORM_FILES_H_
