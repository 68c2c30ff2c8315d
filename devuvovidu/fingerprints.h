// What flexible execution asks of a git work tree: did its application
// source change (since a worker started, since a QA review, since a
// diagnosis), and what did the worker do last.
//
// Recovery source files: the source listing (source_files.h) without
// phpunit's result caches and, in a project with a root "artisan" file, the
// framework's generated runtime files. Their recovery fingerprint is the
// SHA-256 (lower-case hex) of "<path> NUL <hash> \n" over the paths in byte
// order; an empty map has the SHA-256 of no bytes.
//
// All functions are free of shared state and safe from any thread.
#ifndef VARNOC_DEVUVOVIDU_FINGERPRINTS_H_
#define VARNOC_DEVUVOVIDU_FINGERPRINTS_H_

#include <string>
#include <string_view>
#include <vector>

#include "devuvovidu/source_files.h"
#include "devuvovidu/state.h"
#include "internal/session/message.h"
#include "internal/tools/tool.h"
#include "platform/result.h"

namespace devuvovidu {

platform::Result<SourceMap> recoverySourceFiles(std::string_view folder);

// True for a generated runtime file of a Laravel project: below
// storage/logs/, storage/framework/{cache,sessions,views}/ or
// bootstrap/cache/, or database/database.sqlite and its companions; never a
// ".gitignore".
bool recoveryRuntimeFile(std::string_view path);

std::string recoveryFingerprint(const SourceMap& files);

// The recovery fingerprint of recoverySourceFiles(folder).
platform::Result<std::string> sourceHash(std::string_view folder);

// The paths whose hash differs, that `after` lacks, or that are new in
// `after`, sorted by bytes.
std::vector<std::string> changedRecoveryFiles(const SourceMap& before, const SourceMap& after);

// The texts of the result's "text" blocks joined by "\n".
std::string resultText(const tools::Result& result);

// One tool action of a worker in the work tree `root`: the call's command
// or path as target, its result text bounded to the first 2400 and last 1200
// bytes, `root` shown as "." in both, and the error flag.
WorkerAction captureWorkerAction(std::string_view root, const session::Block& call,
                                 const tools::Result& result);

// The run's output when its worker stopped at its step budget: the budget
// and branch, then the newest failed action (or else the newest action).
std::string budgetHandoff(const Run& run);

}  // namespace devuvovidu

#endif  // VARNOC_DEVUVOVIDU_FINGERPRINTS_H_
