/*
 * Builds tool results and words the notice about omitted output.
 */
#include "internal/tools/tool.h"

#include <fmt/format.h>

namespace tools {

std::string Omitted::Notice() const {
  if (kind == kOmittedExact) return fmt::format("({} {} omitted.)", count, unit);
  if (kind == kOmittedUnknown) return fmt::format("(Some {} omitted.)", unit);
  // Reached for "none" and for the empty kind of a tool that did no bounding.
  return "";
}

Result Text(std::string text) {
  Result r;
  r.content.push_back(session::Text(std::move(text)));
  return r;
}

Result Error(std::string text) {
  Result r = Text(std::move(text));
  r.is_error = true;
  return r;
}

}  // namespace tools
