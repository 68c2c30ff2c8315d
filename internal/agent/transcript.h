// The transcript view: the agent's log as a guard sees it.
#ifndef VARNOC_INTERNAL_AGENT_TRANSCRIPT_H_
#define VARNOC_INTERNAL_AGENT_TRANSCRIPT_H_

#include <vector>

#include "internal/audit/transcript.h"
#include "internal/session/log.h"

namespace agent {

// Shows the log's surface (DeriveMessages) as turns: each message's role and
// source, and as text the texts of its "text" blocks concatenated with
// nothing between them. Tool calls and results add no text, so a tool-result
// message gives a turn with empty text.
//
// Holds only a reference to the log; the agent makes one afresh for every
// guard call, on the task that owns the log.
class LogTranscript : public audit::Transcript {
 public:
  explicit LogTranscript(const session::Log& log) : log_(log) {}

  std::vector<audit::Turn> Turns() const override;

 private:
  const session::Log& log_;
};

}  // namespace agent

#endif  // VARNOC_INTERNAL_AGENT_TRANSCRIPT_H_
