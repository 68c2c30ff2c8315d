// The prompt and request settings an agent starts from.
#ifndef VARNOC_INTERNAL_ASSEMBLE_CONFIG_H_
#define VARNOC_INTERNAL_ASSEMBLE_CONFIG_H_

#include <cstdint>
#include <string>
#include <vector>

#include "internal/wire/tool_schema.h"

namespace assemble {

// One named section of the system prompt. Sections are ordered by `order`,
// then by `name`.
struct Section {
  std::string name;
  int64_t order = 0;
  std::string text;

  bool operator==(const Section&) const = default;
};

// The prompt fields (identity, persona_prefix, guidance, persona_suffix) feed
// RenderSystem; the others are copied into every request.
struct Config {
  std::string provider;
  std::string model;
  std::vector<wire::ToolSchema> tools;
  std::string identity;
  std::string persona_prefix;
  std::vector<Section> guidance;
  std::string persona_suffix;
  std::string reasoning_effort;
  int64_t max_tokens = 0;
  std::string web_search;
  int64_t web_search_uses = 0;
};

}  // namespace assemble

#endif  // VARNOC_INTERNAL_ASSEMBLE_CONFIG_H_
