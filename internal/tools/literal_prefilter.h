// Plain texts that a line must contain before a regular expression can
// match it, found by reading the expression's source.
//
// Both answers are conservative: when the expression is not simple enough to
// read with certainty they give nothing, and the caller matches with the
// expression alone.
#ifndef VARNOC_INTERNAL_TOOLS_LITERAL_PREFILTER_H_
#define VARNOC_INTERNAL_TOOLS_LITERAL_PREFILTER_H_

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tools {

// When the expression is one or more plain texts joined by "|" (characters
// without meaning, or punctuation escaped with a backslash), those texts in
// order: a line matches exactly when it contains one of them. Nothing when
// any alternative is empty or anything else appears.
std::optional<std::vector<std::string>> LiteralAlternatives(std::string_view expr);

// The longest plain text that every match of the expression contains, read
// from the pieces outside groups, classes and repetitions (a character of
// several UTF-8 bytes is one piece); "" when none is known.
std::string RequiredLiteral(std::string_view expr);

}  // namespace tools

#endif  // VARNOC_INTERNAL_TOOLS_LITERAL_PREFILTER_H_
