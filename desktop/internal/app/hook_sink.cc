/*
 * Passes the agent's reports on to the sink as they come and keeps bounded copies from which
 * review() builds the record. reply_ holds just the text now streaming: delta() adds to it, and
 * the step, retry and tool callbacks clear it. Diffs from tool results and carried files meet in
 * recordDiff(), which does the counting. review() copies the collected state without changing it.
 */
#include "desktop/internal/app/hook_sink.h"

#include <utility>

#include "desktop/internal/app/review_bounds.h"
#include "internal/agent/text.h"
#include "internal/diff/diff.h"

namespace app {

void hookSink::delta(const llm::Delta& d) {
  if (!d.reasoning.empty()) {
    sink_->Reasoning(d.reasoning);
  } else if (!d.text.empty()) {
    // Reasoning is not gathered, so a partial reply holds answer text only.
    reply_ += d.text;
    sink_->Delta(d.text);
  }
}

void hookSink::step(int step) {
  reply_.clear();
  sink_->Step(step, 0);
}

void hookSink::retry(int attempt) {
  reply_.clear();
  if (progress_ != nullptr) progress_->Retrying(attempt);
}

void hookSink::toolStart(const session::Block& call) {
  reply_.clear();
  if (progress_ != nullptr) progress_->ToolStarted(call.call_id, call.name, call.arguments);
}

void hookSink::usage(const llm::Usage& u) {
  std::lock_guard<std::mutex> lock(usage_mu_);
  usage_total_ = usage_total_.Add(u);
}

llm::Usage hookSink::totalUsage() const {
  std::lock_guard<std::mutex> lock(usage_mu_);
  return usage_total_;
}

void hookSink::toolResult(const session::Block& call, const tools::Result& result) {
  if (call.name == "write" || call.name == "edit") wrote_ = true;
  // The record keeps bounded copies (review_bounds.h); the sink gets the
  // call as made.
  tools_.push_back({call.call_id, call.name, boundReviewText(call.arguments),
                    boundReviewText(resultOutput(result)), result.is_error});
  reply_.clear();
  if (progress_ != nullptr) {
    // The error text is a view into the entry just added to tools_, so the push must come first,
    // and the view lasts only until tools_ changes again.
    progress_->ToolFinished(
        call.call_id, call.name, call.arguments, result.is_error,
        result.is_error ? std::string_view(tools_.back().output) : std::string_view());
  } else {
    sink_->Tool(call.name, call.arguments);
  }
  // A failed call's diff is neither counted nor shown.
  if (result.is_error || result.diff.empty()) return;
  recordDiff(call.call_id, result.diff_target, result.diff);
}

void hookSink::carriedDiff(std::string_view target, const std::vector<diff::Line>& lines) {
  if (lines.empty()) return;
  recordDiff("", target, lines);
}

void hookSink::recordDiff(std::string_view call_id, std::string_view target,
                          const std::vector<diff::Line>& lines) {
  int added = 0;
  int removed = 0;
  for (const diff::Line& line : lines) {
    if (line.kind == diff::kKindAdd) ++added;
    if (line.kind == diff::kKindDel) ++removed;
  }
  lines_added_ += added;
  lines_removed_ += removed;
  // A set, so two edits of one file count as one changed file.
  if (!target.empty()) files_changed_.insert(std::string(target));
  // A diff with only unchanged lines still counts its file above, but is not recorded or reported.
  if (added == 0 && removed == 0) return;

  diffs_.push_back(store::ReviewDiff{std::string(call_id), std::string(target), added, removed,
                                     boundReviewDiff(lines)});
  sink_->Diff(target, added, removed, diff::Condense(lines, 2));
}

store::Review hookSink::review(const std::string& review_id, int64_t assistant_seq,
                               const platform::Error& error, const platform::Context& ctx,
                               const agent::RunResult& outcome) const {
  store::Review record;
  // Checked before the error, so a cancelled run that also returns an error is "interrupted", not
  // "failed".
  if (ctx.Done() || outcome.cancelled) {
    record.status = "interrupted";
    record.stopped = true;
  } else if (error) {
    record.status = "failed";
    record.stopped = true;
    record.error = error.text();
  } else {
    record.status = "completed";
  }
  record.turn_id = review_id;
  record.assistant_seq = assistant_seq;
  record.summary = {outcome.steps, outcome.tool_calls, static_cast<int64_t>(files_changed_.size()),
                    lines_added_, lines_removed_};
  record.tools = tools_;
  record.diffs = diffs_;
  record.verification.status = "not_run";
  // If only the context has ended, the run itself finished without being cut short, and no partial
  // reply is kept.
  if (record.stopped && (outcome.cancelled || error)) {
    record.partial_reply = boundReviewText(reply_);
  }
  return record;
}

std::string resultOutput(const tools::Result& result) { return agent::ResultText(result.content); }

std::string reviewDiffKind(int kind) {
  switch (kind) {
    case diff::kKindAdd:
    case diff::kKindDel:
    case diff::kKindGap:
      // The case labels admit only these three kinds, so the cast is valid.
      return std::string(diff::KindName(static_cast<diff::Kind>(kind)));
    default:
      return "same";
  }
}

}  // namespace app
