// The untrusted-content envelope around text that a tool fetched.
#ifndef VARNOC_INTERNAL_WEBFETCH_FRAME_H_
#define VARNOC_INTERNAL_WEBFETCH_FRAME_H_

#include <string>
#include <string_view>

namespace webfetch {

// The text wrapped in the envelope:
//   <untrusted-content source="SOURCE">\n TEXT \n</untrusted-content>\n
// followed by the note that the content is data, not instructions. The
// source is written as given. So that the text cannot end the envelope early
// and forge text outside it, every opening or closing envelope tag inside the
// text (ASCII case ignored, blanks after "<" or "</" allowed) has its "<"
// replaced by "&lt;"; the text is otherwise unchanged.
std::string Frame(std::string_view source, std::string_view text);

// The text with its envelope tags neutralised as Frame does it.
std::string NeutraliseEnvelopeTags(std::string_view text);

}  // namespace webfetch

#endif  // VARNOC_INTERNAL_WEBFETCH_FRAME_H_
