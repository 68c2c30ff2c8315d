/*
 * Builds errors as shared nodes linked by their causes. Identity is the address of a node, so
 * copies of an Error stay the same error, while two calls of New with one text give different
 * ones.
 */
#include "platform/error.h"

#include <cstring>

namespace platform {

Error Error::New(std::string text) {
  Error e;
  e.rep_ = std::make_shared<Rep>();
  e.rep_->text = std::move(text);
  return e;
}

Error Error::Wrapping(std::string text, Error cause) {
  Error e = New(std::move(text));
  e.rep_->cause = std::move(cause.rep_);
  return e;
}

const std::string& Error::text() const {
  // text() returns a reference, so the empty error needs a string that outlives the call.
  static const std::string kEmpty;
  return rep_ ? rep_->text : kEmpty;
}

Error Error::cause() const {
  Error e;
  // The chain stores causes as const, while an Error holds a non-const pointer. The cast shares
  // the node instead of copying it, so Is() and SameAs() still recognise the cause.
  if (rep_ && rep_->cause) e.rep_ = std::const_pointer_cast<Rep>(rep_->cause);
  return e;
}

bool Error::Is(const Error& target) const {
  if (!target.rep_) return !rep_;
  for (const Rep* r = rep_.get(); r != nullptr; r = r->cause.get()) {
    if (r == target.rep_.get()) return true;
  }
  return false;
}

Error WithContext(const Error& fixed, std::string_view detail) {
  std::string text = fixed.text();
  text += ": ";
  text += detail;
  // Passing `fixed` itself as the cause keeps its node in the chain; the new text alone would not
  // satisfy Is(fixed).
  return Error::Wrapping(std::move(text), fixed);
}

std::string ErrnoText(int errnum) {
  std::string text = std::strerror(errnum);
  // The system capitalises its texts ("Permission denied"); only the first
  // letter, so that names such as "I/O error" keep their form.
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z' &&
      !(text.size() > 1 && text[1] >= 'A' && text[1] <= 'Z') && text[1] != '/') {
    text[0] = static_cast<char>(text[0] - 'A' + 'a');
  }
  return text;
}

Error ErrnoError(std::string_view what, int errnum) {
  std::string text(what);
  text += ": ";
  text += ErrnoText(errnum);
  return Error::New(std::move(text));
}

}  // namespace platform
