// Errors as values.
//
// An Error is either empty (no error, the default) or holds a text, an
// optional wrapped cause and an optional typed detail. Errors are cheap to
// copy: the content is shared and never changes after construction.
//
// Identity: a fixed error is a value made once (usually a function-local
// static) and compared with Is(), which walks the whole chain of causes and
// compares identities, not texts. Typed details are found anywhere in the
// chain with Find<T>().
#ifndef VARNOC_PLATFORM_ERROR_H_
#define VARNOC_PLATFORM_ERROR_H_

#include <any>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

namespace platform {

class Error {
 public:
  // The empty error: no failure.
  Error() = default;

  // A new error with the given text and nothing wrapped.
  static Error New(std::string text);

  // A new error whose text is `text` (already complete) and which wraps
  // `cause`; Is() and Find() look through it to the cause.
  static Error Wrapping(std::string text, Error cause);

  // A new error carrying a typed detail, found later with Find<T>().
  template <typename T>
  static Error WithDetail(std::string text, T detail, Error cause = Error()) {
    Error e = Wrapping(std::move(text), std::move(cause));
    e.rep_->detail = std::make_shared<std::any>(std::move(detail));
    return e;
  }

  // True when this holds an error.
  explicit operator bool() const { return rep_ != nullptr; }
  bool ok() const { return rep_ == nullptr; }

  // The whole text, including the texts of wrapped causes as they were
  // written into it. Empty for the empty error.
  const std::string& text() const;

  // The wrapped cause, or the empty error.
  Error cause() const;

  // True when this error or any error it wraps is `target` (the same value,
  // not merely the same text). An empty target matches only the empty error.
  bool Is(const Error& target) const;

  // The first detail of type T in the chain, or nullptr.
  template <typename T>
  const T* Find() const {
    for (const Rep* r = rep_.get(); r != nullptr; r = r->cause.get()) {
      if (r->detail) {
        if (const T* d = std::any_cast<T>(r->detail.get())) return d;
      }
    }
    return nullptr;
  }

  // Identity comparison of two errors (same value, not same text).
  bool SameAs(const Error& other) const { return rep_ == other.rep_; }

 private:
  struct Rep {
    std::string text;
    std::shared_ptr<const Rep> cause;
    std::shared_ptr<std::any> detail;
  };
  std::shared_ptr<Rep> rep_;
};

// A new error with a formatted text.
template <typename... Args>
Error Errorf(fmt::format_string<Args...> format, Args&&... args) {
  return Error::New(fmt::format(format, std::forward<Args>(args)...));
}

// Wraps `cause` with context: the text becomes "<context>: <cause text>".
// For example Wrapf(err, "store: creating {}", path) reads like
// "store: creating /x: permission denied". An empty cause gives an empty
// error, so a call can be wrapped unconditionally.
template <typename... Args>
Error Wrapf(Error cause, fmt::format_string<Args...> format, Args&&... args) {
  if (!cause) return Error();
  std::string text = fmt::format(format, std::forward<Args>(args)...);
  text += ": ";
  text += cause.text();
  return Error::Wrapping(std::move(text), std::move(cause));
}

// Wraps a fixed error with a detail: "<fixed text>: <detail>", testable with
// Is(fixed).
Error WithContext(const Error& fixed, std::string_view detail);

// The system's text for an errno value, in lower case like every error
// text ("no such file or directory").
std::string ErrnoText(int errnum);

// An error from errno: "<what>: <errno text>".
Error ErrnoError(std::string_view what, int errnum);

}  // namespace platform

#endif  // VARNOC_PLATFORM_ERROR_H_
