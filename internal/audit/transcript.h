// The conversation as guards and the tool-call audit see it.
#ifndef VARNOC_INTERNAL_AUDIT_TRANSCRIPT_H_
#define VARNOC_INTERNAL_AUDIT_TRANSCRIPT_H_

#include <string>
#include <vector>

namespace audit {

// One visible message of the conversation.
struct Turn {
  std::string role;
  std::string source;  // who produced it: "user" for the user's own prompts and directions
  std::string text;
};

// A view of the conversation. Wherever a Transcript is passed as a pointer it
// may be null (no conversation is available). Turns() may be called on any
// thread that owns the conversation at that moment.
class Transcript {
 public:
  virtual ~Transcript() = default;

  // The turns in conversation order.
  virtual std::vector<Turn> Turns() const = 0;
};

}  // namespace audit

#endif  // VARNOC_INTERNAL_AUDIT_TRANSCRIPT_H_
