// hookSink: the report collector of one turn.
//
// It receives the agent's callbacks, forwards each report to the turn's Sink
// and collects what the turn's review record needs: the tools called with
// their outputs, the file diffs, the changed files, the line counts, the
// usage totals and whether files were written.
//
//   hookSink hooks(sink);
//   config.on_delta = [&](const llm::Delta& d) { hooks.delta(d); };
//   ...
//   store::Review final_record = hooks.review(id, seq, err, ctx, outcome);
//
// Thread safety: usage() and totalUsage() lock; the other calls come from the
// turn's task one at a time, and the lists are read only after the run.
#ifndef VARNOC_DESKTOP_INTERNAL_APP_HOOK_SINK_H_
#define VARNOC_DESKTOP_INTERNAL_APP_HOOK_SINK_H_

#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/internal/api/types.h"
#include "internal/agent/agent.h"
#include "internal/diff/diff.h"
#include "internal/llm/provider.h"
#include "internal/llm/usage.h"
#include "internal/session/message.h"
#include "internal/store/review.h"
#include "internal/tools/tool.h"
#include "platform/context.h"
#include "platform/error.h"

namespace app {

class hookSink {
 public:
  explicit hookSink(std::shared_ptr<api::Sink> sink)
      : sink_(std::move(sink)), progress_(dynamic_cast<api::ProgressSink*>(sink_.get())) {}

  // A reasoning increment goes to Reasoning, else a text increment to Delta;
  // an empty increment reports nothing.
  void delta(const llm::Delta& d);
  // Step of the sink with the limit 0.
  void step(int step);
  // A model call starts again: the reply text gathered so far is dropped.
  void retry(int attempt);
  // A call the reply named, before it runs (its reply is in the log).
  void toolStart(const session::Block& call);
  // The reply streamed so far was recorded (a direction continued the turn).
  void replyRecorded() { reply_.clear(); }
  // Adds one model call's usage to the totals.
  void usage(const llm::Usage& u);
  // Records the call and its result (bounded as review_bounds.h says),
  // reports the call and, for a successful result with added or removed
  // lines, the condensed diff.
  void toolResult(const session::Block& call, const tools::Result& result);
  // A file a team worker's tree carries from its task's earlier attempt:
  // counted and recorded as a write's diff is (with no call id), and
  // reported to the sink.
  void carriedDiff(std::string_view target, const std::vector<diff::Line>& lines);

  llm::Usage totalUsage() const;
  bool wrote() const { return wrote_; }

  // The final record before the runner adds the quota pause, the
  // verification and the warnings: status "interrupted" when `ctx` has ended
  // or the outcome was cancelled, else "failed" on an error, else
  // "completed"; the summary and copies of the collected lists. A turn cut
  // short (cancelled or failed) while a reply streamed keeps that reply's
  // text as `partial_reply`: the log never holds it.
  store::Review review(const std::string& review_id, int64_t assistant_seq,
                       const platform::Error& error, const platform::Context& ctx,
                       const agent::RunResult& outcome) const;

 private:
  // Counts a diff of `target` and, with added or removed lines, records it
  // and reports it condensed.
  void recordDiff(std::string_view call_id, std::string_view target,
                  const std::vector<diff::Line>& lines);

  std::shared_ptr<api::Sink> sink_;
  api::ProgressSink* progress_;  // the sink's, or null

  mutable std::mutex usage_mu_;
  llm::Usage usage_total_;  // guarded by usage_mu_

  bool wrote_ = false;
  std::vector<store::ReviewTool> tools_;
  std::vector<store::ReviewDiff> diffs_;
  std::set<std::string> files_changed_;
  int64_t lines_added_ = 0;
  int64_t lines_removed_ = 0;
  // The text of the model call now streaming, until its reply is recorded.
  std::string reply_;
};

// The text of a tool result as stored in a review record: the "text"
// blocks joined by "\n", or "(no output)" when there is none.
std::string resultOutput(const tools::Result& result);

// The stored name of a diff line kind: "add", "del", "gap", else "same".
std::string reviewDiffKind(int kind);

}  // namespace app

#endif  // VARNOC_DESKTOP_INTERNAL_APP_HOOK_SINK_H_
