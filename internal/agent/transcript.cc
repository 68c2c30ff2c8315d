/*
 * Turns the log's derived messages into audit turns, one per message in the same order, computed
 * afresh on each call.
 */
#include "internal/agent/transcript.h"

#include "internal/agent/text.h"

namespace agent {

std::vector<audit::Turn> LogTranscript::Turns() const {
  std::vector<audit::Turn> turns;
  for (const session::Message& m : log_.DeriveMessages()) {
    turns.push_back(audit::Turn{m.role, m.source, TextOf(m)});
  }
  return turns;
}

}  // namespace agent
