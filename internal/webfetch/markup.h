// Turning a fetched page into plain text.
#ifndef VARNOC_INTERNAL_WEBFETCH_MARKUP_H_
#define VARNOC_INTERNAL_WEBFETCH_MARKUP_H_

#include <string>
#include <string_view>

namespace webfetch {

// Removes markup in one forward pass, matching markers without regard to the
// case of ASCII letters: comments ("<!--" up to "-->"), the dropped elements
// (script, style, noscript, template, svg, iframe) with their content, and
// every other tag from "<" to the next ">". Nothing stands in for a removed
// tag. An unclosed comment, dropped element or tag drops the rest of the
// text. Character references are left as they are.
std::string StripMarkup(std::string_view text);

// Decodes character references, turns every run of Unicode white space (the
// no-break space included) into one blank and trims both ends. Bytes that
// are not valid UTF-8 come out as U+FFFD.
std::string Collapse(std::string_view text);

// The content of the first element `name` (ASCII case ignored; the opening
// marker is a plain prefix test): the text between the ">" that ends the
// opening tag and the next "</name", with character references decoded and
// white space trimmed at both ends. Empty when a piece is missing.
std::string ExtractTag(std::string_view text, std::string_view name);

// The name of the dropped element whose opening marker `text` begins with
// ("<script..." gives "script"; a plain prefix test, so "<scripts" counts),
// or empty text.
std::string_view BlockedElement(std::string_view text);

// The position of the first "</name" (ASCII case ignored) in `text`, or -1.
long IndexOfClose(std::string_view text, std::string_view name);

}  // namespace webfetch

#endif  // VARNOC_INTERNAL_WEBFETCH_MARKUP_H_
