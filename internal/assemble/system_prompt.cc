/*
 * Renders the system prompt from the config and stores a prompt in the log. RenderSystem gives a
 * text and SyncSystem takes one, so the output of the first can be passed to the second; neither
 * calls the other. SyncSystem compares before it writes, so repeating it with the same text does
 * not grow the log.
 */
#include "internal/assemble/system_prompt.h"

#include <algorithm>
#include <optional>
#include <utility>
#include <vector>

#include "internal/session/event.h"
#include "internal/session/message.h"

namespace assemble {

const platform::Error& ErrNotSystemHead() {
  // Built on the first call and shared after that, so each failure carries the same error and can
  // be matched with Is.
  static const platform::Error e =
      platform::Error::New("assemble: surface node 0 is not a system message");
  return e;
}

std::string RenderSystem(const Config& config) {
  std::vector<Section> sections;
  if (!config.identity.empty()) {
    sections.push_back({std::string(kIdentitySection), kIdentityOrder, config.identity});
  }
  if (!config.persona_prefix.empty()) {
    sections.push_back(
        {std::string(kPersonaPrefixSection), kPersonaPrefixOrder, config.persona_prefix});
  }
  sections.insert(sections.end(), config.guidance.begin(), config.guidance.end());
  if (!config.persona_suffix.empty()) {
    sections.push_back(
        {std::string(kPersonaSuffixSection), kPersonaSuffixOrder, config.persona_suffix});
  }
  // Stable, so sections equal in both order and name keep the sequence in which they were given.
  std::stable_sort(sections.begin(), sections.end(), [](const Section& a, const Section& b) {
    if (a.order != b.order) return a.order < b.order;
    return a.name < b.name;
  });

  std::string prompt;
  for (const Section& section : sections) {
    if (section.text.empty()) continue;
    // Empty texts are skipped above, so an empty prompt here means nothing has been written yet.
    if (!prompt.empty()) prompt += "\n\n";
    prompt += section.text;
  }
  return prompt;
}

platform::Status SyncSystem(session::Log& log, std::string_view text) {
  session::Message message;
  message.role = session::kRoleSystem;
  message.content.push_back(session::Text(std::string(text)));

  const std::vector<session::Seq>& surface = log.SurfaceNodes();
  if (surface.empty()) {
    return log.Append(session::kSystemMessage, std::move(message), session::AppendOp()).error();
  }
  std::optional<session::Message> head = log.SystemHead();
  if (!head) return ErrNotSystemHead();
  if (head->content.size() == 1 && head->content[0].type == session::kBlockText &&
      head->content[0].text == text) {
    return platform::OkStatus();
  }
  // The head's sequence number changes with each replacement, from 0 to 2 for example, so it is
  // read from the surface.
  session::Seq node = surface[0];
  return log
      .Append(session::kSystemMessage, std::move(message), session::ReplaceOp(node, node), {node})
      .error();
}

}  // namespace assemble
