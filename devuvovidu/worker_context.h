// What a flexible worker gets to see beyond its packet: a bounded summary of
// the application source a work tree changed, the compact form of a run's
// latest checks, an index of the wave's context texts and the read-only tool
// "team_context" that pages through them.
//
// Context sources are built once by the wave before its workers start and
// never written afterwards; the workers of the wave share one map through a
// shared_ptr and read it from their own tasks without a lock. Keys:
//   "artifact/<kind>/<id>"   the artifact's content as compact JSON
//   "run/<task id>"          the run record as compact JSON
//   "check/<task id>/<i>"    one recorded check as compact JSON, i from 0
//
// Error results of team_context (the tool never returns an error):
//   "Invalid context page request"
//   "Unknown context key; use the supplied context_index"
//   "Invalid context page range"
//   "Context offset exceeds source length"
#ifndef VARNOC_DEVUVOVIDU_WORKER_CONTEXT_H_
#define VARNOC_DEVUVOVIDU_WORKER_CONTEXT_H_

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "devuvovidu/state.h"
#include "internal/tools/tool.h"
#include "platform/context.h"
#include "platform/json.h"
#include "platform/result.h"

namespace devuvovidu {

// Context key → text.
using ContextSources = std::map<std::string, std::string>;

// The largest page of team_context, in characters and in bytes; the page
// size when the call names none.
inline constexpr int64_t kContextPageMax = 6000;
inline constexpr int64_t kContextPageDefault = 4000;

// The application source files changed between `base` and HEAD of the git
// work tree `folder`: "<n> application source files changed. Dependencies
// and generated runtime files are omitted.\n", then git's --stat of the
// shown paths (all, or the first 80 and the last 20 of more than 100, with a
// closing line naming how many are shown), bounded to its first 6000 and
// last 2000 bytes. Dependencies, caches, phpunit caches and, with a root
// "artisan" entry, the framework's runtime files are not counted. git's
// failure is returned.
platform::Result<std::string> applicationChangeSummary(const platform::Context& ctx,
                                                       std::string_view folder,
                                                       std::string_view base);

// The last three checks, in order: commands cut at 512 bytes (with the
// truncation note), passed checks without output, failed checks' output
// bounded to its first and last 300 bytes.
std::vector<Check> compactChecks(const std::vector<Check>& checks);

// [{"key": ..., "bytes": ...}, ...] for every key that does not begin with
// "check/", in ascending key order.
platform::Json contextIndex(const ContextSources& sources);

// "team_context": one bounded page of a context text, as the compact JSON
// object {"key", "offset", "next_offset", "total_characters", "text"};
// offsets count Unicode characters (an invalid byte counts as one).
class cachedContextTool : public tools::Tool {
 public:
  explicit cachedContextTool(std::shared_ptr<const ContextSources> sources);

  tools::Definition GetDefinition() const override;
  platform::Result<tools::Result> Execute(const platform::Context& ctx,
                                          std::string_view arguments) override;

 private:
  const std::shared_ptr<const ContextSources> sources_;
};

}  // namespace devuvovidu

#endif  // VARNOC_DEVUVOVIDU_WORKER_CONTEXT_H_
